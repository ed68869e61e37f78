#include "search/convert_py.hpp"

#include <cstring>
#include <new>

#include "py/args.hpp"

namespace search::py_convert {

py::Status refuse_non_sequence(PyObject* obj) noexcept {
    if (PyUnicode_Check(obj)) return py::Error::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) {
        const char* tname = Py_TYPE(obj)->tp_name;
        const char* short_name = std::strrchr(tname, '.');
        return py::Error::type_error(std::string("'") + (short_name ? short_name + 1 : tname) +
                                     "' object cannot be converted to 'Sequence'");
    }
    return py::ok();
}

py::Status append_f32(PyObject* obj, std::vector<float>& out) noexcept {
    try {
        return for_each_item(obj, [&](PyObject* x) -> py::Status {
            SV_TRY(double v, py::to_f64(x));
            out.push_back(static_cast<float>(v));
            return py::ok();
        });
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<std::vector<float>> to_f32_vec(PyObject* obj) noexcept {
    std::vector<float> out;
    SV_CHECK(append_f32(obj, out));
    return out;
}

py::Result<dense::Rows> to_rows(PyObject* obj) noexcept {
    try {
        dense::Rows rows;
        SV_CHECK(for_each_item(obj, [&](PyObject* row) -> py::Status {
            SV_CHECK(append_f32(row, rows.data));
            rows.end_row();
            return py::ok();
        }));
        return rows;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<std::vector<std::string>> to_str_vec(PyObject* obj) noexcept {
    try {
        std::vector<std::string> out;
        SV_CHECK(for_each_item(obj, [&](PyObject* s) -> py::Status {
            SV_TRY(std::string text, py::to_utf8(s));
            out.push_back(std::move(text));
            return py::ok();
        }));
        return out;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<std::string_view> to_utf8_view(PyObject* obj) noexcept {
    if (!PyUnicode_Check(obj)) {
        const char* tname = Py_TYPE(obj)->tp_name;
        const char* short_name = std::strrchr(tname, '.');
        return py::Error::type_error(std::string("'") + (short_name ? short_name + 1 : tname) +
                                     "' object cannot be converted to str");
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return py::Error::fetch();
    return std::string_view(s, static_cast<size_t>(n));
}

py::Result<std::vector<std::string_view>> to_str_views(PyObject* obj, std::vector<py::Ref>& keep) noexcept {
    try {
        std::vector<std::string_view> out;
        SV_CHECK(for_each_item(obj, [&](PyObject* s) -> py::Status {
            SV_TRY(std::string_view text, to_utf8_view(s));
            keep.push_back(py::Ref::borrow(s));
            out.push_back(text);
            return py::ok();
        }));
        return out;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<CorpusPtr> to_corpus(PyObject* obj) noexcept {
    try {
        auto corpus = std::make_shared<Corpus>();
        SV_CHECK(for_each_item(obj, [&](PyObject* s) -> py::Status {
            SV_TRY(std::string_view text, to_utf8_view(s));
            corpus->push_back(text);
            return py::ok();
        }));
        return CorpusPtr(std::move(corpus));
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

py::Result<std::vector<uint8_t>> to_mask(PyObject* obj) noexcept {
    try {
        std::vector<uint8_t> out;
        SV_CHECK(for_each_item(obj, [&](PyObject* x) -> py::Status {
            SV_TRY(bool b, py::to_bool(x));
            out.push_back(b ? 1 : 0);
            return py::ok();
        }));
        return out;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

}  // namespace search::py_convert
