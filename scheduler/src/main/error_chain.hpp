#pragma once

// The error of start-up: an outer message and the chain of its causes, from
// the outermost inwards. Each failed step wraps what went wrong with one
// sentence of context; the entry prints the chain and exits with status 1.

#include <string>
#include <vector>

#include "support/error.hpp"

namespace scheduler::main {

class ErrorChain {
 public:
  explicit ErrorChain(std::string message) : message_(std::move(message)) {}
  ErrorChain(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // An ApiError stands in a chain by its display text ("database error: ...").
  static ErrorChain from(const ApiError& error) { return ErrorChain(error.display()); }

  // This error as the first cause of a new outer message.
  ErrorChain context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The message; then, when there are causes, a blank line, "Caused by:" and
  // one line per cause: indented by four blanks when there is one, numbered
  // from 0 (right-aligned in five columns, then ": ") when there are several.
  // A cause of several lines continues under its first text. No final newline.
  std::string render() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// `context` wrapping a cause given as text or as an ApiError.
ErrorChain with_context(std::string context, std::string cause);
ErrorChain with_context(std::string context, const ApiError& cause);

// Writes "Error: " and the rendered chain, with a newline, to standard error.
void print_error(const ErrorChain& error);

}  // namespace scheduler::main
