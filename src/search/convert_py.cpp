/*
 * Converts Python arguments into the search side's native forms (dense float rows, a corpus arena
 * of texts) and builds result lists of (text, score) tuples from corpus indices. Each function
 * returns a py::Result, and allocation failure becomes MemoryError rather than an escaping
 * exception.
 */
#include "search/convert_py.hpp"

#include <memory>
#include <new>

#include "cabi/number_lists.hpp"

namespace search::py_convert {

py::Result<dense::Rows> to_rows(PyObject* obj) noexcept {
    try {
        dense::Rows rows;
#ifdef PYPY_VERSION
        // Through the C-API emulation every number would become an emulated
        // object; PyPy reads plain lists of numbers into one array itself.
        SV_TRY(auto packed, cabi::pypy_pack_rows(obj));
        if (packed) {
            // The last row's end offset is the total count of floats, and zero rows means none:
            // ends {3, 5} copies 5 floats.
            const size_t total = packed->rows == 0 ? 0 : packed->ends[packed->rows - 1];
            rows.data.assign(packed->data, packed->data + total);
            rows.offset.reserve(packed->rows + 1);
            for (size_t i = 0; i < packed->rows; ++i) rows.offset.push_back(packed->ends[i]);
            return rows;
        }
#endif
        // Each row appends its floats to the one shared data array, then end_row marks where it
        // stops; a bad row stops the walk with its error.
        SV_CHECK(py::for_each_item(obj, [&](PyObject* row) -> py::Status {
            SV_CHECK(py::append_f32(row, rows.data));
            rows.end_row();
            return py::ok();
        }));
        return rows;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<CorpusPtr> to_corpus(PyObject* obj) noexcept {
    // keep holds each str item so its UTF-8 view stays valid until it is copied into the arena
    // below.
    std::vector<py::Ref> keep;
    SV_TRY(std::vector<std::string_view> views, py::to_str_views(obj, keep));
    try {
        // One allocation for the arena: its size is known before copying.
        size_t bytes = 0;
        for (std::string_view v : views) bytes += v.size();
        auto corpus = std::make_shared<Corpus>();
        corpus->reserve(views.size(), bytes);
        for (std::string_view v : views) corpus->push_back(v);
        return CorpusPtr(std::move(corpus));
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<py::Ref> str_of(std::string_view s) noexcept {
    // With "strict", bytes that are not valid UTF-8 raise an error instead of being replaced.
    return py::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

py::Result<py::Ref> doc_score_list(const Corpus& corpus, const std::vector<algorithms::ScoredIndex>& v) noexcept {
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (size_t i = 0; i < v.size(); ++i) {
        SV_TRY(py::Ref text, str_of(corpus[v[i].index]));
        SV_TRY(py::Ref score, py::check(PyFloat_FromDouble(v[i].score)));
        SV_TRY(py::Ref pair, py::check(PyTuple_New(2)));
        // The tuple and list steal these references; on an early return the partly filled list is
        // released by its Ref.
        PyTuple_SET_ITEM(pair.get(), 0, text.release());
        PyTuple_SET_ITEM(pair.get(), 1, score.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
}

}  // namespace search::py_convert
