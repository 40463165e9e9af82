/*
 * Error is an immutable chain of shared Rep nodes, outermost first: Wrap adds a node whose cause
 * is the current chain, and Text, Code and Is walk inward from the outer node. The util error
 * category supplies the texts for Errc codes.
 */
#include "util/error.h"

#include <cerrno>

namespace util {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorn"; }
  // Values outside Errc fall through to "unknown error".
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kEof: return "EOF";
      case Errc::kUnexpectedEof: return "unexpected EOF";
      case Errc::kCanceled: return "context canceled";
      case Errc::kTimeout: return "i/o timeout";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // One category object, since error_code compares categories by address.
  static const Category category;
  return category;
}

std::error_code MakeErrorCode(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

Error Error::New(std::string text, int kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, kind, nullptr}));
}

Error Error::FromCode(std::error_code code) {
  return Error(std::make_shared<const Rep>(Rep{code.message(), code, 0, nullptr}));
}

Error Error::FromErrno(int err) { return FromCode(std::error_code(err, std::system_category())); }

Error Error::Wrap(std::string_view prefix) const {
  // A wrap node has no code and kind 0, so Kind() on the wrapped error reads 0.
  return Error(std::make_shared<const Rep>(Rep{std::string(prefix), {}, 0, rep_}));
}

std::string Error::Text() const {
  std::string out;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (!out.empty()) out += ": ";
    out += r->message;
  }
  return out;
}

std::error_code Error::Code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Only leaf nodes carry codes, so the first one found is the innermost.
    if (r->code) return r->code;
  }
  return {};
}

bool Error::Is(std::error_code code) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code == code) return true;
  }
  return false;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

}  // namespace util
