#pragma once

// The table of the settings record's fields, expanded from the same list
// as EnvVariables itself, for the environment reader and for anything
// that needs a field's environment key.

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "internal/config/config.h"

namespace config {

// One field of EnvVariables: its name as declared, its environment key
// (nullptr for fields that only the loader sets) and where it lives.
struct EnvField {
  const char* name;
  const char* key;
  std::variant<bool EnvVariables::*, int64_t EnvVariables::*, std::string EnvVariables::*> member;
};

// Every field of EnvVariables, in declared order. Constant, safe to read
// from any thread.
inline constexpr EnvField kEnvFields[] = {
#define CONFIG_FIELD_ROW(type, name, key) EnvField{#name, key, &EnvVariables::name},
    CONFIG_ENV_FIELDS(CONFIG_FIELD_ROW)
#undef CONFIG_FIELD_ROW
};

// The environment key of a field. Meant for constants: there a field that
// has no key fails the build. It is expanded from the list rather than
// reading kEnvFields: built with the undefined-behaviour sanitizer, GCC
// cannot read a variant in a constant expression.
template <class T>
constexpr const char* SettingKey(T EnvVariables::*field) {
#define CONFIG_KEY_OF_FIELD(type, name, key) \
  if constexpr (std::is_same_v<type, T>) { \
    if (field == &EnvVariables::name && key != nullptr) return key; \
  }
  CONFIG_ENV_FIELDS(CONFIG_KEY_OF_FIELD)
#undef CONFIG_KEY_OF_FIELD
  throw "not a setting with an environment key";
}

}  // namespace config
