#pragma once

#include <string>

namespace kestralux {

// The error value of every fallible operation: one fixed, short, lower-case
// message without a full stop. Only where a message is someone else's by
// design (a decoder's, the socket layer's) is it built at run time.
struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace kestralux
