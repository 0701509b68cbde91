#pragma once

// The request format of the protocol: an array of bulk strings, "*<count>\r\n"
// and then "$<length>\r\n<bytes>\r\n" for each argument, lengths in decimal.
// Internal to the valkey package.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform::valkey {

// Appends "*<count>\r\n", the head of a request of count arguments.
void AppendArrayHeader(std::string& out, size_t count);

// Appends "$<length>\r\n", the head of an argument of length bytes.
void AppendBulkHeader(std::string& out, size_t length);

// Appends one argument: its head, its bytes and "\r\n".
void AppendBulk(std::string& out, std::string_view arg);

// Makes out the request of args, in order; out's storage is reused.
void FormatCommand(std::string& out, std::span<const std::string_view> args);

}  // namespace platform::valkey
