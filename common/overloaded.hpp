// A visitor made of lambdas, one per alternative (std::visit, format::Visit):
//
//   std::visit(common::Overloaded{[](const A& a) { ... }, [](const auto& other) { ... }}, v);
#pragma once

namespace common {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace common
