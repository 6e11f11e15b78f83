// Fuzz target: a whole dump of an engine call, rebuilt and replayed as the
// replay program does it. An input is a line "@@<file name>" and the dump's
// text; the name's ending ("-mapVm.dump", "-sioProposeActions.dump" ...)
// picks the replay, as for the replay program. The dump is written into a
// scratch directory and replayed against its recorded results; a resource
// actions dump is also written out in readable form, as the dump viewer
// does. A replay that fails (a damaged dump, other results) is an answer; a
// crash, a sanitizer report, an exception of no standard class or a hang
// is a finding.

#include "fuzzScratch.h"
#include "fuzzSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"

#include <cstdio>
#include <string>

namespace {

// A file name the scratch directory can hold: one word of letters, digits,
// '-', '_' and '.', not starting with '.'.
bool PlainFileName(const std::string& name)
{
   if (name.empty() || name.size() > 200 || name[0] == '.') {
      return false;
   }
   for (const char c : name) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
         return false;
      }
   }
   return true;
}

bool EndsWith(const std::string& text, const char* end)
{
   const std::string tail(end);
   return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void Replay(const std::string& path)
{
   if (EndsWith(path, "-mapVm.dump")) {
      QorRebalanceModule::ReplayMapVm(path, true);
   } else if (EndsWith(path, "-proposeResActions.dump")) {
      QorRebalanceModule::ReplayProposeResActions(path, true);
      try {
         QorRebalanceModule::ProposeResActionsPrettyPrint(path, path + "-PrettyPrint");
      } catch (const std::exception&) {
         // The viewer's answer to a dump it cannot read.
      }
   } else if (EndsWith(path, "-proposeNonResActions.dump")) {
      QorRebalanceModule::ReplayProposeNonResActions(path, true, nullptr);
   } else if (EndsWith(path, "-sioProposeActions.dump")) {
      QorStorageIOModule::ReplayProposeActions(path, false);
   } else if (EndsWith(path, "-sioProposeEvacuations.dump")) {
      QorStorageIOModule::ReplayProposeActions(path, true);
   } else if (EndsWith(path, "-sioMapVm.dump")) {
      QorStorageIOModule::ReplayMapVm(path);
   }
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   const auto sections = QorFuzz::Sections(QorFuzz::ReadAll(file));
   if (sections.empty() || !PlainFileName(sections.front().first)) {
      return;
   }
   const std::string& name = sections.front().first;
   QorFuzz::Scratch::WriteFile(name, sections.front().second);
   Replay(QorFuzz::Scratch::Dir() + "/" + name);
   QorFuzz::Scratch::Empty();
}
