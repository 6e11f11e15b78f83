// Exceptions, the panic for impossible states, and alerts for failed checks.
#pragma once

#include <exception>
#include <string>

namespace Brakvel {

// Root of the platform's exceptions: carries a message text.
class Throwable : public std::exception {
public:
   explicit Throwable(std::string message) : _message(std::move(message)) {}
   const char* what() const noexcept override { return _message.c_str(); }
   const std::string& GetMessage() const noexcept { return _message; }

private:
   std::string _message;
};

class Exception : public Throwable {
public:
   using Throwable::Throwable;
};

namespace Service {

// Reports a failed check (its text, source file and line) on the default
// logger at error level, and returns.
void Alert(const char* check, const char* file, int line);

} // namespace Service
} // namespace Brakvel

// Prints the printf-formatted message to standard error, flushes the logs and
// aborts the process. For states that cannot happen inside the program.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
