#include "main/error_chain.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace scheduler::main {

ErrorChain ErrorChain::context(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  return ErrorChain(std::move(outer), std::move(causes));
}

std::string ErrorChain::render() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes_.size() > 1;
  const std::string_view continuation = numbered ? "       " : "    ";
  for (std::size_t index = 0; index < causes_.size(); ++index) {
    out += '\n';
    out += numbered ? fmt::format("{:>5}: ", index) : std::string("    ");
    std::string_view text = causes_[index];
    for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
      out.append(text.substr(0, nl)).append("\n").append(continuation);
      text.remove_prefix(nl + 1);
    }
    out.append(text);
  }
  return out;
}

ErrorChain with_context(std::string context, std::string cause) {
  return ErrorChain(std::move(cause)).context(std::move(context));
}

ErrorChain with_context(std::string context, const ApiError& cause) {
  return ErrorChain::from(cause).context(std::move(context));
}

void print_error(const ErrorChain& error) {
  const std::string text = "Error: " + error.render() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace scheduler::main
