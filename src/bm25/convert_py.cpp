/*
 * Turns a Python sequence of str into a shared Corpus arena, and turns ranked document indexes
 * back into Python objects: a str per UTF-8 text, and a list of (text, score) tuples.
 */
#include "bm25/convert_py.hpp"

#include <memory>
#include <new>

#include "py/interrupt.hpp"

namespace search::py_convert {

py::Result<CorpusPtr> to_corpus(PyObject* obj) noexcept {
    // The views borrow from the objects held in keep, so keep must outlive every copy below.
    std::vector<py::Ref> keep;
    SV_TRY(std::vector<std::string_view> views, py::to_str_views(obj, keep));
    try {
        // One allocation for the arena: its size is known before copying.
        size_t bytes = 0;
        for (std::string_view v : views) bytes += v.size();
        auto corpus = std::make_shared<Corpus>();
        corpus->reserve(views.size(), bytes);
        // Copying a million texts is a long step of its own.
        for (size_t i = 0; i < views.size(); ++i) {
            // A signal check every 4096 texts (i = 4095, 8191, …) lets an interrupt end a long
            // copy with an error.
            if ((i & 4095) == 4095) SV_CHECK(py::check_signals());
            corpus->push_back(views[i]);
        }
        return CorpusPtr(std::move(corpus));
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<py::Ref> str_of(std::string_view s) noexcept {
    // Strict decoding: invalid UTF-8 yields a Python error, not replacement characters.
    return py::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

py::Result<py::Ref> doc_score_list(const Corpus& corpus, const std::vector<algorithms::ScoredIndex>& v) noexcept {
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (size_t i = 0; i < v.size(); ++i) {
        SV_TRY(py::Ref text, str_of(corpus[v[i].index]));
        SV_TRY(py::Ref score, py::check(PyFloat_FromDouble(v[i].score)));
        SV_TRY(py::Ref pair, py::check(PyTuple_New(2)));
        // The SET_ITEM macros steal references, hence release() instead of copies.
        PyTuple_SET_ITEM(pair.get(), 0, text.release());
        PyTuple_SET_ITEM(pair.get(), 1, score.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
}

}  // namespace search::py_convert
