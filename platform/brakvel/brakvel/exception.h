// Exceptions, the panic for impossible states, and alerts for failed checks.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>
#include <utility>

namespace Brakvel {

namespace System {
class Backtrace;
} // namespace System

template <class T>
class Ref;

// Root of the platform's exceptions: carries a message text, the place that
// created it and the call stack at that moment.
//
// The place is the caller of the constructor: the file, line and function
// are default arguments, which the compiler fills in where the constructor
// is called. A class derived from it that wants its own creators' place
// (rather than its constructor's) takes the same three parameters and
// passes them on.
class Throwable : public std::exception {
public:
   explicit Throwable(std::string message, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                      const char* function = __builtin_FUNCTION());
   Throwable(const Throwable& other);
   Throwable& operator=(const Throwable& other);
   ~Throwable() override;

   const char* what() const noexcept override { return _message.c_str(); }
   // The call stack when the exception was created, innermost frame first;
   // null when it could not be taken.
   virtual const Ref<System::Backtrace>& GetBacktrace() const noexcept;
   // Writes the whole account: "<class>: <message>", the place it was raised
   // ("   raised at <Where()>") and the call stack, one frame a line.
   virtual void Dump(std::ostream& out) const;
   // The place it was raised: "<function> (<file>:<line>)".
   virtual std::string Where() const;

   const std::string& GetMessage() const noexcept { return _message; }

private:
   std::string _message;
   const char* _file;
   int _line;
   const char* _function;
   Ref<System::Backtrace>* _backtrace; // owned; a pointer so that the header needs no Backtrace
};

class Exception : public Throwable {
public:
   explicit Exception(std::string message, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                      const char* function = __builtin_FUNCTION())
      : Throwable(std::move(message), file, line, function)
   {
   }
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
