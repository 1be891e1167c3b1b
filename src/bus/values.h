#pragma once
// What travels on bus channels: positional and named arguments of any kind behind a
// type-erased core, and the typed helpers that read them and fail loudly on a wrong kind.

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace bus {

using Args = std::vector<std::any>;
using Kwargs = std::map<std::string, std::any>;
using Callback = std::function<std::any(const Args&, const Kwargs&)>;

// A channel argument or result of the wrong kind, or a missing argument.
class BusTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

std::string type_name(const std::type_info& type);

// Texts are carried as std::string whatever literal the caller wrote.
template <class T>
std::any value(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return std::string(v);
  } else {
    return std::any(std::forward<T>(v));
  }
}

template <class... T>
Args args(T&&... v) {
  Args out;
  out.reserve(sizeof...(T));
  (out.push_back(value(std::forward<T>(v))), ...);
  return out;
}

// The value held by `v` as a T; a BusTypeError names both kinds when it holds another.
template <class T>
const T& as(const std::any& v, std::string_view what) {
  if (const T* p = std::any_cast<T>(&v)) return *p;
  throw BusTypeError(std::string(what) + ": expected " + type_name(typeid(T)) + ", got " +
                     (v.has_value() ? type_name(v.type()) : std::string("nothing")));
}

template <class T>
const T& arg(const Args& a, std::size_t i) {
  if (i >= a.size()) {
    throw BusTypeError("missing argument " + std::to_string(i) + " of " + std::to_string(a.size()));
  }
  return as<T>(a[i], "argument " + std::to_string(i));
}

template <class T>
T arg_or(const Args& a, std::size_t i, T fallback) {
  return i < a.size() ? arg<T>(a, i) : fallback;
}

template <class T>
T kwarg_or(const Kwargs& k, const std::string& name, T fallback) {
  auto it = k.find(name);
  return it == k.end() ? fallback : as<T>(it->second, "argument " + name);
}

namespace detail {
template <class R, class... A, std::size_t... I>
Callback adapt(std::function<R(A...)> f, std::index_sequence<I...>) {
  return [f = std::move(f)](const Args& a, const Kwargs&) -> std::any {
    if (a.size() > sizeof...(A)) {
      throw BusTypeError("expected " + std::to_string(sizeof...(A)) + " arguments, got " + std::to_string(a.size()));
    }
    if constexpr (std::is_void_v<R>) {
      f(arg<std::decay_t<A>>(a, I)...);
      return {};
    } else {
      return std::any(f(arg<std::decay_t<A>>(a, I)...));
    }
  };
}
}  // namespace detail

// Wraps a function of known argument kinds as a channel callback.
template <class F>
Callback typed(F&& f) {
  std::function fn = std::forward<F>(f);
  return [&]<class R, class... A>(std::function<R(A...)> g) {
    return detail::adapt(std::move(g), std::index_sequence_for<A...>{});
  }(std::move(fn));
}

}  // namespace bus
