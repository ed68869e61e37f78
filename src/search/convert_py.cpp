#include "search/convert_py.hpp"

#include <memory>
#include <new>

namespace search::py_convert {

py::Result<dense::Rows> to_rows(PyObject* obj) noexcept {
    try {
        dense::Rows rows;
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

}  // namespace search::py_convert
