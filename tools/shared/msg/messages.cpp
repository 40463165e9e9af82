/*
 * Maps each message record to its frame type byte by visiting the variant with one lambda per
 * alternative; an alternative without a lambda here fails to compile.
 */
#include "msg/messages.h"

namespace msg {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

uint8_t TypeOf(const Message& m) {
  return std::visit(Overloaded{
                        [](const Login&) { return TypeLogin; },
                        [](const LoginResp&) { return TypeLoginResp; },
                        [](const Ping&) { return TypePing; },
                        [](const Pong&) { return TypePong; },
                        [](const NewWorkConn&) { return TypeNewWorkConn; },
                        [](const StartWorkConn&) { return TypeStartWorkConn; },
                    },
                    m);
}

}  // namespace msg
