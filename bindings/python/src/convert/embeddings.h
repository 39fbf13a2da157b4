// Embeddings between Python and the core: a vector of float32 values, given either as
// packed little-endian float32 bytes or as any sequence of numbers.
//
// Invariants:
//  (1) Each number is narrowed to float32 with IEEE round-to-nearest; a finite value
//      beyond the largest float becomes an infinity rather than undefined behaviour.
//      NaN and infinities pass through unchanged: refusing them is for the write that
//      takes the vector, not for this conversion.
//  (2) A str is never an embedding, though it is a sequence.
// Threading: call with the interpreter lock held; nothing is kept between calls.
// Failure: TypeError for what is no embedding, ValueError for packed bytes of a length
// that is not a multiple of 4.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace korvane::python {

namespace py = pybind11;

// Packed little-endian float32 bytes, or any other sequence of numbers (each narrowed
// to 32 bits). TypeError for a str or a non-numeric sequence; ValueError for packed
// bytes whose length is not a multiple of 4.
std::vector<float> coerce_embedding(py::handle value);

}  // namespace korvane::python
