// Embeddings between Python and the core: a vector of float32 values, given as packed
// little-endian float32 bytes, as a buffer of float32 or float64 items (a NumPy array,
// an array.array, a memoryview), or as any other sequence of numbers.
//
// Invariants:
//  (1) Each number is narrowed to float32 with IEEE round-to-nearest; a finite value
//      beyond the largest float becomes an infinity rather than undefined behaviour.
//      NaN and infinities pass through unchanged: this is the conversion every path
//      shares (and the one `_coerce_embedding` shows), and only the path knows which
//      argument to name. The paths that store a vector or search with one refuse them
//      with require_finite_embedding, before anything is queued or read.
//  (2) A str is never an embedding, though it is a sequence. Only `bytes` is read as
//      packed floats: a bytearray, or a memoryview of bytes, is a sequence of small
//      integers.
//  (3) A buffer whose items are float32 or float64 ('f' or 'd', in either byte order)
//      is read in place through the buffer protocol, by its strides, with no Python
//      object made per element; it gives the values iterating it would give. Any other
//      buffer is iterated.
//  (4) An embedding has one dimension: a buffer of two or more dimensions is refused,
//      even one whose rows would each convert as a number.
// Threading: call with the interpreter lock held; nothing is kept between calls.
// Failure: TypeError for what is no embedding (invariants 2 and 4), ValueError for
// packed bytes of a length that is not a multiple of 4.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string_view>
#include <vector>

namespace korvane::python {

namespace py = pybind11;

// The embedding `value` holds (invariants 1 to 4). TypeError for a str, a
// non-numeric sequence or a buffer of more than one dimension; ValueError for packed
// bytes whose length is not a multiple of 4.
std::vector<float> coerce_embedding(py::handle value);

// Refuses a vector holding NaN or an infinity: no distance orders such a vector, and a
// stored one would poison every search of its model. ValueError "{label}[{i}] is
// {nan|inf|-inf}; an embedding must hold finite numbers", naming the first such
// element.
void require_finite_embedding(std::span<const float> values, std::string_view label);

}  // namespace korvane::python
