// `Overload{f, g, ...}`: one callable made of several lambdas, for std::visit over the variants
// of the records and messages.
#pragma once

namespace vellamor {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (the fuzzing build's clang).
template <class... F>
Overload(F...) -> Overload<F...>;

} // namespace vellamor
