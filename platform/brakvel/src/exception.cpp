// The platform's exceptions, the panic for impossible states and alerts for
// failed checks.

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "brakvel/system.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <typeinfo>

namespace Brakvel {

namespace {

// The call stack now; null when it cannot be taken (an exception is being
// built: nothing may escape from here).
Ref<System::Backtrace>* TakeBacktrace() noexcept
{
   try {
      return new Ref<System::Backtrace>(System::GetSystemFactory()->CreateBacktrace());
   } catch (...) {
      // GetBacktrace later turns this null into the shared empty reference.
      return nullptr;
   }
}

const Ref<System::Backtrace>& NoBacktrace()
{
   // Static, because GetBacktrace returns a reference that must outlive the call.
   static const Ref<System::Backtrace> none;
   return none;
}

// The readable name of the object's class.
std::string ClassName(const std::type_info& type)
{
   int status = 0;
   // The result is a malloc'd buffer that must be freed here, or null on failure; the mangled name
   // then stands in.
   char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
   std::string name = status == 0 && readable != nullptr ? readable : type.name();
   std::free(readable);
   return name;
}

} // namespace

// Null file and function become empty texts, so Where can build strings from them without a check.
Throwable::Throwable(std::string message, const char* file, int line, const char* function)
   : _message(std::move(message)),
     _file(file != nullptr ? file : ""),
     _line(line),
     _function(function != nullptr ? function : ""),
     _backtrace(TakeBacktrace())
{
}

// Each copy owns a reference object of its own, since every destructor deletes one. The copy keeps
// the backtrace of the original raise and takes no new one.
Throwable::Throwable(const Throwable& other)
   : std::exception(other),
     _message(other._message),
     _file(other._file),
     _line(other._line),
     _function(other._function),
     _backtrace(other._backtrace != nullptr ? new Ref<System::Backtrace>(*other._backtrace) : nullptr)
{
}

Throwable& Throwable::operator=(const Throwable& other)
{
   if (this != &other) {
      // Allocated before the old one is deleted: if new throws, _backtrace still points to a live
      // object.
      Ref<System::Backtrace>* backtrace =
         other._backtrace != nullptr ? new Ref<System::Backtrace>(*other._backtrace) : nullptr;
      delete _backtrace;
      _backtrace = backtrace;
      _message = other._message;
      _file = other._file;
      _line = other._line;
      _function = other._function;
   }
   return *this;
}

Throwable::~Throwable()
{
   delete _backtrace;
}

const Ref<System::Backtrace>& Throwable::GetBacktrace() const noexcept
{
   return _backtrace != nullptr ? *_backtrace : NoBacktrace();
}

std::string Throwable::Where() const
{
   return std::string(_function) + " (" + _file + ":" + std::to_string(_line) + ")";
}

void Throwable::Dump(std::ostream& out) const
{
   // typeid of the dereferenced object gives its dynamic class, so a derived exception is dumped
   // under its own name.
   out << ClassName(typeid(*this)) << ": " << _message << "\n   raised at " << Where() << "\n";
   const Ref<System::Backtrace>& backtrace = GetBacktrace();
   if (backtrace) {
      out << backtrace->ToString();
   }
}

} // namespace Brakvel

void Panic(const char* format, ...)
{
   // Comes first so that the calling thread's held-back log lines appear before the panic text;
   // abort runs no destructors that would write them out.
   Brakvel::Service::FlushLogs();
   va_list ap;
   va_start(ap, format);
   std::vfprintf(stderr, format, ap);
   va_end(ap);
   std::fflush(stderr);
   std::abort();
}

namespace Brakvel {
namespace Service {

// Only logs and does not end the process, unlike Panic. A failed check "n > 0" reads "ALERT: n > 0
// failed at a.cpp:12".
void Alert(const char* check, const char* file, int line)
{
   LogInternal(GetDefaultLogger(), Logger::error, "ALERT: %1 failed at %2:%3",
               check != nullptr ? check : "", file != nullptr ? file : "", line);
}

} // namespace Service
} // namespace Brakvel
