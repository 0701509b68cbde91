#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/platform/errors/error.h"

namespace platform {

// A once-initialiser that returns a value: the body runs at the first call
// only; a call that arrives while it runs waits for it. A body that fails,
// by returning an error or by throwing, is not run again either: that call
// and every later one report the same failure.
template <class T>
class OnceValue {
 public:
  explicit OnceValue(std::function<Result<T>()> body) : body_(std::move(body)) {}

  const Result<T>& Get() {
    std::call_once(flag_, [this] {
      try {
        result_.emplace(body_());
      } catch (const std::exception& e) {
        result_.emplace(Fail(e.what()));
      } catch (...) {
        result_.emplace(Fail("initialiser failed"));
      }
    });
    return *result_;
  }

 private:
  std::function<Result<T>()> body_;
  std::once_flag flag_;
  std::optional<Result<T>> result_;
};

// A once-initialiser without a value.
class Once {
 public:
  explicit Once(std::function<Result<>()> body)
      : value_([b = std::move(body)]() -> Result<bool> {
          if (auto r = b(); !r) return Fail(r.error());
          return true;
        }) {}

  Result<> Run() {
    const auto& r = value_.Get();
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  OnceValue<bool> value_;
};

}  // namespace platform
