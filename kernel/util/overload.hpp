// One visitor out of several lambdas, for std::visit over the program's variants.
#pragma once

namespace orinth {

template <class... F>
struct Overload : F... { using F::operator()...; };
// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace orinth
