#include "hybrid/cosine_py.hpp"

#include <algorithm>
#include <vector>

#include "algorithms/common.hpp"
#include "cabi/number_lists_py.hpp"
#include "hybrid/dense.hpp"
#include "hybrid/dense_py.hpp"
#include "py/args.hpp"
#include "py/filled_list.hpp"
#include "py/interrupt.hpp"
#include "py/result_size.hpp"
#include "py/types.hpp"
#include "utils/huge_pages.hpp"

namespace search {
namespace {

constexpr py::Param params[] = {{"a"}, {"b"}};
constexpr py::Signature sig{"cosine_similarity_matrix", params};

py::Result<py::Ref> run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Args<2> in;
    SV_CHECK(sig.bind(args, nargs, kwnames, in));
    SV_TRY(dense::Rows a, py::arg("a", py_convert::to_rows(in[0])));
    SV_TRY(dense::Rows b, py::arg("b", py_convert::to_rows(in[1])));
    const size_t nq = a.size(), nc = b.size();
    // The native scores, the list, and a float object per cell.
    SV_CHECK(py::check_result_size(nq, nc, sizeof(float) + py::kListCellBytes + py::kFloatObjectBytes));
    const size_t cells = algorithms::checked_product(nq, nc);
    // Not zeroed first: every cell is written, and zeroing a large matrix
    // would be one long step that no interrupt can cut.
    const auto scores = std::make_unique_for_overwrite<float[]>(cells);
    py::Interrupt interrupt;
    SV_CHECK(interrupt.run([&] { dense::similarity_matrix(a, b, std::span<float>(scores.get(), cells), interrupt); }));
    // The scores already in the list go back to the system as the list
    // fills, every 16 blocks: a stop then waits for the release of what is
    // left only, and the call never holds both whole.
    constexpr size_t kBlock = 65536, kGiveBack = 16 * kBlock;
    auto give_back = [&](size_t done) {
        if (done % kGiveBack == 0) utils::give_back_pages(scores.get() + (done - kGiveBack), kGiveBack * sizeof(float));
    };
#ifdef PYPY_VERSION
    // A block at a time, polling between blocks: made in one step, a list of
    // 250 million floats took seconds that Ctrl-C could not cut.
    SV_TRY(py::Ref list, cabi::pypy_reserved(cells, interrupt));
    std::vector<double> block(std::min(cells, kBlock));
    for (size_t at = 0; at < cells; at += kBlock) {
        SV_CHECK(interrupt.poll());
        const size_t n = std::min(kBlock, cells - at);
        for (size_t k = 0; k < n; ++k) block[k] = static_cast<double>(scores[at + k]);
        SV_CHECK(cabi::pypy_append(list.get(), at, block.data(), n));
        give_back(at + n);
    }
#else
    SV_TRY(py::FilledList filled, py::FilledList::make(cells, interrupt));
    for (size_t i = 0; i < cells; ++i) {
        if (i % kBlock == 0) {
            if (i != 0) give_back(i);
            SV_CHECK(interrupt.poll());
        }
        PyObject* f = PyFloat_FromDouble(static_cast<double>(scores[i]));
        if (f == nullptr) return py::Error::fetch();
        filled.push(f);
    }
    py::Ref list = filled.take();
#endif
    SV_TRY(py::Ref rows, py::check(PyLong_FromSize_t(nq)));
    SV_TRY(py::Ref cols, py::check(PyLong_FromSize_t(nc)));
    return py::check(PyTuple_Pack(3, list.get(), rows.get(), cols.get()));
}

}  // namespace

PyMethodDef cosine_similarity_matrix_def = py::fastcall_def(
    "cosine_similarity_matrix",
    [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* {
        return py::entry([&] { return run(args, nargs, kwnames); });
    },
    "cosine_similarity_matrix(a, b)\n--\n\n"
    "Compute dot product (cosine sim on unit vectors) between two embedding matrices.\n\n"
    "Parameters\n----------\n"
    "a : list[list[float]]\n    Query embeddings, shape (nq, dim)\n"
    "b : list[list[float]]\n    Corpus embeddings, shape (nc, dim)\n\n"
    "Returns\n-------\n"
    "(flat_scores: list[float], nq: int, nc: int)\n    Row-major matrix of shape (nq, nc)\n");

}  // namespace search
