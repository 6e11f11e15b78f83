// The option table against the expected table in data/optionTable.tsv,
// setting options by key and value text, dump file names, and the options
// section of a dump: golden text, round trips and damaged input.
#include "wyx/algo/qorOptions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wyx/algo/base/qorException.h"
#include "brakvel/log.h"
#include "wyx/algo/base/qorLog.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "modelData.h"

namespace {

// One row of the extracted table.
struct ExpectedOption {
   std::string kind; // "int", "bool" or "enum"
   int id = 0;
   // The enumerator's spelling in the code, compared with what NameOf finds for the id.
   std::string enumerator;
   std::string key;
   // For "int" the default, minimum and maximum; for "bool" the default as 0 or 1; for "enum" the
   // index of the default followed by the value names in index order.
   std::vector<std::string> fields; // the kind's columns after the key
};

// Reads the tab-separated file into rows in file order, skipping blank lines and lines that start
// with '#'. That order matters to ExpectedDefaultSection, which writes the rows of a kind as they
// come.
std::vector<ExpectedOption> LoadExpectedTable()
{
   std::ifstream in(DataPath("optionTable.tsv"));
   // This reports a missing file without ending the test, since an ASSERT cannot be used in a
   // function that returns a value. The table is then empty, and the option counts in
   // EveryOptionMatchesTheExtractedTable fail as well.
   EXPECT_TRUE(in.good()) << "missing " << DataPath("optionTable.tsv");
   std::vector<ExpectedOption> rows;
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      std::vector<std::string> cells;
      std::stringstream ss(line);
      std::string cell;
      // An empty cell between two tabs is kept, but one after a final tab is not: "a\t" yields a
      // single cell.
      while (std::getline(ss, cell, '\t')) {
         cells.push_back(cell);
      }
      ExpectedOption row;
      // at() throws on a row with fewer than four cells, so the iterator begin() + 4 below stays
      // within the vector. A row of exactly four cells gets empty fields, which the size checks of
      // the int and bool branches then report.
      row.kind = cells.at(0);
      row.id = std::stoi(cells.at(1));
      row.enumerator = cells.at(2);
      row.key = cells.at(3);
      row.fields.assign(cells.begin() + 4, cells.end());
      rows.push_back(row);
   }
   return rows;
}

const std::vector<ExpectedOption>& ExpectedTable()
{
   // The file is read once, at the first call, and the reference stays valid for the tests that
   // follow.
   static const std::vector<ExpectedOption> table = LoadExpectedTable();
   return table;
}

// The code's id enumerators with their names, so that the table's
// enumerator column is checked against the ids the code gives them.
struct NamedId {
   int id;
   const char* name;
};
// The # operator takes the argument's spelling before macro expansion, so the name is the
// enumerator as written, while the id is the value the code gives it.
#define QOR_OPT_NAME(x) NamedId{x, #x}
const NamedId kIntNames[] = {
   QOR_OPT_NAME(QOR_OPT_GOODNESS_PER_STAR),
   QOR_OPT_NAME(QOR_OPT_HINT_BONUS_MHZ),
   QOR_OPT_NAME(QOR_OPT_MIN_GOODNESS),
   QOR_OPT_NAME(QOR_OPT_MIN_IMBALANCE),
   QOR_OPT_NAME(QOR_OPT_RELOCATE_THRESH),
   QOR_OPT_NAME(QOR_OPT_SECONDARY_METRIC_WEIGHT),
   QOR_OPT_NAME(QOR_OPT_IDLE_TAX),
   QOR_OPT_NAME(QOR_OPT_AVG_STAT_PERIOD),
   QOR_OPT_NAME(QOR_OPT_DUMP_SPACE),
   QOR_OPT_NAME(QOR_OPT_FAKE_VM_ACTIVE_CPU_PCT),
   QOR_OPT_NAME(QOR_OPT_FAKE_VM_ACTIVE_MEM_PCT),
   QOR_OPT_NAME(QOR_OPT_CPU_ACTIVE_PCT_THRESH),
   QOR_OPT_NAME(QOR_OPT_MAX_MOVES_PER_HOST),
   QOR_OPT_NAME(QOR_OPT_EWMA_WEIGHT),
   QOR_OPT_NAME(QOR_OPT_UTIL_RATIO_TARGET),
   QOR_OPT_NAME(QOR_OPT_UTIL_RATIO_TOLERANCE_HOST),
   QOR_OPT_NAME(QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_ON),
   QOR_OPT_NAME(QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_OFF),
   QOR_OPT_NAME(QOR_OPT_VM_DEMAND_HISTORY_NUM_STDDEV),
   QOR_OPT_NAME(QOR_OPT_IGNORE_DOWN_TIME),
   QOR_OPT_NAME(QOR_OPT_NUM_UNRESERVED_SLOTS),
   QOR_OPT_NAME(QOR_OPT_MEM_OVERHEAD_GROWTH),
   QOR_OPT_NAME(QOR_OPT_MEM_OVERHEAD_GROWTH_MAX),
   QOR_OPT_NAME(QOR_OPT_MEM_OVERHEAD_GROWTH_MIN),
   QOR_OPT_NAME(QOR_OPT_MAX_FT_VMS),
   QOR_OPT_NAME(QOR_OPT_MAX_RECURSION_DEPTH),
   QOR_OPT_NAME(QOR_OPT_POWER_STAR_THRESHOLD),
   QOR_OPT_NAME(QOR_OPT_POWER_PERFORMANCE_RATIO),
   QOR_OPT_NAME(QOR_OPT_POWER_PERFORMANCE_PERCENTILE_MULT),
   QOR_OPT_NAME(QOR_OPT_POWER_PERFORMANCE_VM_DEMAND_HISTORY_NUM_STDDEV),
   QOR_OPT_NAME(QOR_OPT_COST_BENEFIT_VM_DEMAND_HISTORY_NUM_STDDEV),
   QOR_OPT_NAME(QOR_OPT_POWER_PERFORMANCE_HISTORY_SECS),
   QOR_OPT_NAME(QOR_OPT_VM_RELOCATION_SECS),
   QOR_OPT_NAME(QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY),
   QOR_OPT_NAME(QOR_OPT_MIN_POWERED_ON_MEM_CAPACITY),
   QOR_OPT_NAME(QOR_OPT_HOSTS_MIN_UPTIME_SECS),
   QOR_OPT_NAME(QOR_OPT_MIN_STARS_FOR_MAND_MOVES),
   QOR_OPT_NAME(QOR_OPT_RAW_CAP_DIFF_PERCENT),
   QOR_OPT_NAME(QOR_OPT_MAX_DCRATIO),
   QOR_OPT_NAME(QOR_OPT_MAX_VCPUS_PER_CORE),
   QOR_OPT_NAME(QOR_OPT_MAX_HOST_MEM_OVERCOMMIT_PCT),
   QOR_OPT_NAME(QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT),
   QOR_OPT_NAME(QOR_OPT_MAX_CLUSTER_MEM_OVERCOMMIT_PCT),
   QOR_OPT_NAME(QOR_OPT_NUM_AGENT_VMS_REQUIRED),
   QOR_OPT_NAME(QOR_OPT_VM_MAX_DOWNTIME_FT),
   QOR_OPT_NAME(QOR_OPT_VM_MAX_DOWNTIME),
   QOR_OPT_NAME(QOR_OPT_VM_DEMAND_HISTORY_SECS_SOFT_RULES),
   QOR_OPT_NAME(QOR_OPT_MIN_SPACE_UTILIZATION_DIFFERENCE),
   QOR_OPT_NAME(QOR_OPT_IO_LB_IMBL_THRESHOLD),
   QOR_OPT_NAME(QOR_OPT_IO_LB_LAT_THRESHOLD),
   QOR_OPT_NAME(QOR_OPT_SPACE_LB_IMBL_THRESHOLD),
   QOR_OPT_NAME(QOR_OPT_MAX_IO_MODIFICATIONS),
   QOR_OPT_NAME(QOR_OPT_MIN_IO_HIST_SECS),
   QOR_OPT_NAME(QOR_OPT_DEFAULT_MIGRATION_TIME),
   QOR_OPT_NAME(QOR_OPT_DEFAULT_DOWN_TIME),
   QOR_OPT_NAME(QOR_OPT_SPACE_GROWTH_SECS),
   QOR_OPT_NAME(QOR_OPT_DEFAULT_SIO_CAPACITY_IOPS),
   QOR_OPT_NAME(QOR_OPT_DEFAULT_SIO_DEVICE_INTERCEPT),
   QOR_OPT_NAME(QOR_OPT_BASE_GOODNESS_FOR_SPACE_VIOLATION),
   QOR_OPT_NAME(QOR_OPT_IO_LOADBAL_PERCENTILE),
   QOR_OPT_NAME(QOR_OPT_SECONDARY_METRIC_WEIGHT_MULTIPLIER),
   QOR_OPT_NAME(QOR_OPT_IO_STABLE_TIME_SECS),
   QOR_OPT_NAME(QOR_OPT_CORRELATION_FOR_AFFINITY),
   QOR_OPT_NAME(QOR_OPT_SWYX_MAX_NUM_FYX_FILES_ON_DATASTORE),
   QOR_OPT_NAME(QOR_OPT_LOG_WYX_LB_FAULTS),
   QOR_OPT_NAME(QOR_OPT_LIMIT_VMS_PER_OZK_HOST),
   QOR_OPT_NAME(QOR_OPT_MAX_LB_PASSES),
   QOR_OPT_NAME(QOR_OPT_LIMIT_VMS_PER_OZK_HOST_PERCENT),
   QOR_OPT_NAME(QOR_OPT_PERCENT_IDLE_MB_IN_MEM_DEMAND),
   QOR_OPT_NAME(QOR_OPT_PERCENT_IDLE_MB_IN_SPACE_DEMAND),
   QOR_OPT_NAME(QOR_OPT_MAX_WYX_ALGO_THREADS),
   QOR_OPT_NAME(QOR_OPT_CALC_PER_THREAD),
   QOR_OPT_NAME(QOR_OPT_CLUSTER_POWER_CAP),
   QOR_OPT_NAME(QOR_OPT_MAX_FT_VCPUS),
   QOR_OPT_NAME(QOR_OPT_SPACE_FREE_THRESHOLD_GB),
   QOR_OPT_NAME(QOR_OPT_CPU_DEMAND_PERCENTILE_IN_XWYX),
   QOR_OPT_NAME(QOR_OPT_MEM_DEMAND_PERCENTILE_IN_XWYX),
   QOR_OPT_NAME(QOR_OPT_MAX_IO_MOVES),
   QOR_OPT_NAME(QOR_OPT_AGGRESSIVE_CPU_ACTIVE),
   QOR_OPT_NAME(QOR_OPT_VM_DEMAND_PERIOD),
   QOR_OPT_NAME(QOR_OPT_ENFORCE_STORAGE_PROFILES),
   QOR_OPT_NAME(QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_TIMEOUT),
   QOR_OPT_NAME(QOR_OPT_PROACTIVE_WYX_LOOKAHEAD_INTERVAL_SECS),
   QOR_OPT_NAME(QOR_OPT_NETWORK_AWARE_WYX_SAT_THRESH_PCT),
};
// Ids start again from 0 for each kind, so the three kinds need lists of their own; in a single
// list one id would match several names.
const NamedId kBoolNames[] = {
   QOR_OPT_NAME(QOR_OPT_FORCE_AFFINE_POWERON),
   QOR_OPT_NAME(QOR_OPT_COST_BENEFIT),
   QOR_OPT_NAME(QOR_OPT_DOWN_TIME),
   QOR_OPT_NAME(QOR_OPT_POWER),
   QOR_OPT_NAME(QOR_OPT_ENABLE_POWER_PERFORMANCE),
   QOR_OPT_NAME(QOR_OPT_ENABLE_MINIMAL_DUMPING),
   QOR_OPT_NAME(QOR_OPT_COMPRESS_QORDUMP_FILES),
   QOR_OPT_NAME(QOR_OPT_NETWORK_RESERVATION_RULES),
   QOR_OPT_NAME(QOR_OPT_IO_ALWAYS_USE_CURRENT),
   QOR_OPT_NAME(QOR_OPT_ENABLE_IO_LB),
   QOR_OPT_NAME(QOR_OPT_CAP_RP_RESERVATION),
   QOR_OPT_NAME(QOR_OPT_USE_PEAK_IOPS),
   QOR_OPT_NAME(QOR_OPT_USE_IO_SHARES_FOR_ENT),
   QOR_OPT_NAME(QOR_OPT_IGNORE_AFFINITY_FOR_MAINT),
   QOR_OPT_NAME(QOR_OPT_DISABLE_IO_LB_INTERNAL),
   QOR_OPT_NAME(QOR_OPT_CLEAR_IO_STATS),
   QOR_OPT_NAME(QOR_OPT_DISABLE_IO_FILTERS),
   QOR_OPT_NAME(QOR_OPT_FORCE_RUN_WYX_SWYX_FAIL),
   QOR_OPT_NAME(QOR_OPT_DROP_SOFT_VM_HOST_RULES_OVERUTILIZED),
   QOR_OPT_NAME(QOR_OPT_SEVERE_IMBALANCE_RELAX_MIN_GOODNESS),
   QOR_OPT_NAME(QOR_OPT_SEVERE_IMBALANCE_DROP_COST_BENEFIT),
   QOR_OPT_NAME(QOR_OPT_FIX_SEVERE_IMBALANCE_ONLY),
   QOR_OPT_NAME(QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT),
   QOR_OPT_NAME(QOR_OPT_NETWORK_RESERVATION_CORRECTION),
   QOR_OPT_NAME(QOR_OPT_ALLOW_UNLIMITED_CPUMAX),
   QOR_OPT_NAME(QOR_OPT_ENFORCE_IO_RESERVATIONS),
   QOR_OPT_NAME(QOR_OPT_JUX_JOV_CALL),
   QOR_OPT_NAME(QOR_OPT_QORDUMP_RES_ACTIONS),
   QOR_OPT_NAME(QOR_OPT_QORDUMP_MAP_VM),
   QOR_OPT_NAME(QOR_OPT_NETWORK_AWARE_WYX),
   QOR_OPT_NAME(QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_REREGISTER_POWERED_OFF_VMS),
   QOR_OPT_NAME(QOR_OPT_FAST_INIT_PLACE),
   QOR_OPT_NAME(QOR_OPT_POK_EXPAND_DISK),
   QOR_OPT_NAME(QOR_OPT_IS_CLUSTER_MANAGED),
   QOR_OPT_NAME(QOR_OPT_CHECK_PAIRWISE_IMBALANCE),
   QOR_OPT_NAME(QOR_OPT_TRY_BALANCE_VMS_PER_HOST),
   QOR_OPT_NAME(QOR_OPT_FAKE_HOST_QUICK_STATS),
   QOR_OPT_NAME(QOR_OPT_SKIP_JOV_UPON_TRUNCATED_LB),
   QOR_OPT_NAME(QOR_OPT_POK_INIT_PLACEMENT),
};
const NamedId kEnumNames[] = {
   QOR_OPT_NAME(QOR_OPT_GOODNESS_METRIC),
   QOR_OPT_NAME(QOR_OPT_ENABLE_VM_ACTIVE_ADJUST),
   QOR_OPT_NAME(QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT),
   QOR_OPT_NAME(QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE),
};
#undef QOR_OPT_NAME

template <size_t N>
std::string NameOf(const NamedId (&names)[N], int id)
{
   for (const NamedId& n : names) {
      if (n.id == id) {
         return n.name;
      }
   }
   return "<none>";
}

} // namespace

TEST(QorOptionsTable, EveryOptionMatchesTheExtractedTable)
{
   // Compared in two ways below: the static tables hold the limits and defaults, and this new
   // instance must have started from those defaults.
   const QorOptions options("/dumps");
   // The loop can only check rows that are present. These counters, compared with the id limits
   // after it, reveal options that have no row.
   int ints = 0;
   int bools = 0;
   int enums = 0;
   for (const ExpectedOption& row : ExpectedTable()) {
      SCOPED_TRACE(row.kind + " " + row.key);
      if (row.kind == "int") {
         // An ASSERT and not an EXPECT: it leaves the test before an id beyond the limit is used
         // as an index into the arrays below. The size check protects the accesses to fields in
         // the same way.
         ASSERT_LT(row.id, QOR_MAX_INT_OPT_ID);
         ASSERT_EQ(row.fields.size(), 3u);
         EXPECT_EQ(NameOf(kIntNames, row.id), row.enumerator);
         EXPECT_STREQ(QorIntOption::_keys[row.id], row.key.c_str());
         EXPECT_EQ(QorIntOption::_defis[row.id], std::stoi(row.fields[0]));
         EXPECT_EQ(QorIntOption::_mins[row.id], std::stoi(row.fields[1]));
         EXPECT_EQ(QorIntOption::_maxes[row.id], std::stoi(row.fields[2]));
         EXPECT_EQ(options._intOpts[row.id]._id, row.id);
         EXPECT_EQ(options._intOpts[row.id]._value, std::stoi(row.fields[0]));
         ++ints;
      } else if (row.kind == "bool") {
         ASSERT_LT(row.id, QOR_MAX_BOOL_OPT_ID);
         ASSERT_EQ(row.fields.size(), 1u);
         EXPECT_EQ(NameOf(kBoolNames, row.id), row.enumerator);
         EXPECT_STREQ(QorBoolOption::_keys[row.id], row.key.c_str());
         EXPECT_EQ(QorBoolOption::_defs[row.id], row.fields[0] == "1");
         EXPECT_EQ(options._boolOpts[row.id]._id, row.id);
         EXPECT_EQ(options._boolOpts[row.id]._value, row.fields[0] == "1");
         ++bools;
      } else {
         ASSERT_EQ(row.kind, "enum");
         ASSERT_LT(row.id, QOR_MAX_ENUM_OPT_ID);
         EXPECT_EQ(NameOf(kEnumNames, row.id), row.enumerator);
         EXPECT_STREQ(QorEnumOption::_keys[row.id], row.key.c_str());
         // The first field is the index of the default, so the value names start at the second.
         const std::vector<std::string> values(row.fields.begin() + 1, row.fields.end());
         // For enumerated options _maxes is the number of values, one more than the highest index,
         // whereas for integer options it is the highest value allowed. The check comes before the
         // loop so that _vals is not read past its list.
         ASSERT_EQ(QorEnumOption::_maxes[row.id], static_cast<int>(values.size()));
         for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_STREQ(QorEnumOption::_vals[row.id][i], values[i].c_str());
         }
         EXPECT_EQ(options._enumOpts[row.id]._id, row.id);
         EXPECT_EQ(options._enumOpts[row.id]._value, std::stoi(row.fields[0]));
         // A new table has an index but no value text, which is why each enumerated entry of a new
         // dump carries EMPTY_STRING.
         EXPECT_EQ(options._enumOpts[row.id]._valueStr, "");
         ++enums;
      }
   }
   EXPECT_EQ(ints, QOR_MAX_INT_OPT_ID);
   EXPECT_EQ(bools, QOR_MAX_BOOL_OPT_ID);
   EXPECT_EQ(enums, QOR_MAX_ENUM_OPT_ID);
   // 84 integer, 39 boolean and 4 enumerated options; ExpectedDefaultSection has the same three
   // counts in its labels. Adding an option means changing both places and the data file.
   EXPECT_EQ(ints + bools + enums, 127);
   EXPECT_EQ(options.GetQorDumpDir(), "/dumps");
}

// Every key is settable through SetOption at the bounds the table gives, and
// refused one past them (where that is still a 32-bit number).
TEST(QorOptionsTable, SetOptionFollowsEveryRangeAndValueList)
{
   for (const ExpectedOption& row : ExpectedTable()) {
      SCOPED_TRACE(row.key);
      // A fresh table for each row, so one option's accepted values cannot affect the checks of
      // the next.
      QorOptions options;
      if (row.kind == "int") {
         // Wider than the option's own type, because a bound may be the lowest or highest 32-bit
         // number. For MaxMovesPerHost min - 1 is -2147483649, which would overflow an int before
         // it became text.
         const long long min = std::stoll(row.fields[1]);
         const long long max = std::stoll(row.fields[2]);
         EXPECT_EQ(options.SetOption(row.key, std::to_string(min)), QOR_OK);
         EXPECT_EQ(options._intOpts[row.id]._value, min);
         EXPECT_EQ(options.SetOption(row.key, std::to_string(max)), QOR_OK);
         EXPECT_EQ(options._intOpts[row.id]._value, max);
         EXPECT_EQ(options.SetOption(row.key, std::to_string(min - 1)), QOR_FAILURE_INVALID_OPTION_KEY);
         EXPECT_EQ(options.SetOption(row.key, std::to_string(max + 1)), QOR_FAILURE_INVALID_OPTION_KEY);
         // Both refusals must leave the last accepted value, here the maximum, in place.
         EXPECT_EQ(options._intOpts[row.id]._value, max);
      } else if (row.kind == "bool") {
         const bool def = row.fields[0] == "1";
         // Sets the opposite of the default, since writing the default again would not show
         // whether the call did anything.
         EXPECT_EQ(options.SetOption(row.key, def ? "0" : "1"), QOR_OK);
         EXPECT_EQ(options._boolOpts[row.id]._value, !def);
      } else {
         // The first field is the default's index, so the name in fields[i] belongs to value i -
         // 1: the first name, at i = 1, must set 0.
         for (size_t i = 1; i < row.fields.size(); ++i) {
            EXPECT_EQ(options.SetOption(row.key, row.fields[i]), QOR_OK);
            EXPECT_EQ(options._enumOpts[row.id]._value, static_cast<int>(i - 1));
         }
      }
      // An empty value text is refused for every key.
      EXPECT_EQ(options.SetOption(row.key, ""), QOR_FAILURE_INVALID_OPTION_KEY);
   }
}

// One call to SetOption on a new table. Where the status is a refusal, expected is the option's
// default, so the row also shows that a refused text changes nothing.
struct SetCase {
   const char* key;
   const char* value;
   QorStatus status;
   long long expected; // the option's value afterwards
};

// Integer and boolean options: the parse (whole text, base detection), the
// range check, and the refusal of values beyond 32 bits instead of cutting
// them (4294967297 would otherwise become 1).
TEST(QorOptionsSet, IntegerAndBooleanValueTexts)
{
   // The prefix selects the base: 0x10 is 16 and 010 is octal 8, while 08 is refused because 8 is
   // no octal digit. Blanks may lead but not trail. 0x100000010 is 2^32 + 16 and would pass as 16
   // if it were cut to 32 bits.
   const SetCase cases[] = {
      {"DumpSpace", "0x10", QOR_OK, 16},
      {"DumpSpace", "0X1f", QOR_OK, 31},
      {"DumpSpace", "010", QOR_OK, 8},
      {"DumpSpace", "  42", QOR_OK, 42},
      {"DumpSpace", "+7", QOR_OK, 7},
      {"DumpSpace", "-1", QOR_OK, -1},
      {"DumpSpace", "-2", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "12abc", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "5 ", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "08", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "0x", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "-", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", " ", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "2147483647", QOR_OK, 2147483647},
      {"DumpSpace", "2147483648", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "4294967297", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "0x100000010", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "99999999999999999999", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"DumpSpace", "-99999999999999999999", QOR_FAILURE_INVALID_OPTION_KEY, 20},
      {"MinGoodness", "-1000", QOR_OK, -1000},
      {"MinGoodness", "-1001", QOR_FAILURE_INVALID_OPTION_KEY, 5},
      {"MinGoodness", "-0x10", QOR_OK, -16},
      {"MaxMovesPerHost", "-2147483648", QOR_OK, -2147483648LL},
      {"MaxMovesPerHost", "-2147483649", QOR_FAILURE_INVALID_OPTION_KEY, 8},
      {"dumpspace", "5", QOR_FAILURE_INVALID_OPTION_KEY, 20},
   };
   for (const SetCase& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
      QorOptions options;
      EXPECT_EQ(options.SetOption(c.key, c.value), c.status);
      const int id = QorIntOption::FindKey(c.key);
      // FindKey gives a negative result for an unknown key. The misspelt "dumpspace" then falls
      // back to DumpSpace, whose default 20 shows that the near miss did not reach it.
      const int probe = id >= 0 ? id : QOR_OPT_DUMP_SPACE;
      EXPECT_EQ(options._intOpts[probe]._value, c.expected);
   }

   // Booleans are parsed as integers, and any accepted number except 0 is true; words such as
   // "yes" are refused. 4294967296 would turn into 0 if cut to 32 bits and switch CostBenefit off,
   // so it must be refused and leave the default 1.
   const SetCase boolCases[] = {
      {"CostBenefit", "0", QOR_OK, 0},
      {"CostBenefit", "2", QOR_OK, 1},
      {"CostBenefit", "0x0", QOR_OK, 0},
      {"CostBenefit", "-1", QOR_OK, 1},
      {"CostBenefit", "yes", QOR_FAILURE_INVALID_OPTION_KEY, 1},
      {"CostBenefit", "true", QOR_FAILURE_INVALID_OPTION_KEY, 1},
      {"CostBenefit", "4294967296", QOR_FAILURE_INVALID_OPTION_KEY, 1},
      {"Power", "1", QOR_OK, 1},
      {"Power", "2147483648", QOR_FAILURE_INVALID_OPTION_KEY, 0},
      {"power", "1", QOR_FAILURE_INVALID_OPTION_KEY, 0},
   };
   for (const SetCase& c : boolCases) {
      SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
      QorOptions options;
      EXPECT_EQ(options.SetOption(c.key, c.value), c.status);
      const int id = QorBoolOption::FindKey(c.key);
      // The same fallback as for integers: "power" is unknown, so the row looks at Power, which
      // must still be off.
      const int probe = id >= 0 ? id : QOR_OPT_POWER;
      EXPECT_EQ(options._boolOpts[probe]._value, c.expected != 0);
   }
}

TEST(QorOptionsSet, EnumeratedValueNamesAreCaseSensitive)
{
   QorOptions options;
   EXPECT_EQ(options.SetOption("GoodnessMetric", "FREE"), QOR_OK);
   EXPECT_EQ(options.GetEnumOption(QOR_OPT_GOODNESS_METRIC), QOR_GOODNESS_METRIC::FREE);
   // The name comes from the stored index, not from _valueStr, which is still empty at this point.
   EXPECT_STREQ(options._enumOpts[QOR_OPT_GOODNESS_METRIC].GetValueName(), "FREE");
   EXPECT_EQ(options.SetOption("GoodnessMetric", "free"), QOR_FAILURE_INVALID_OPTION_KEY);
   // SetOption takes value names only. An index is refused here, although the dump stores the
   // value as an index.
   EXPECT_EQ(options.SetOption("GoodnessMetric", "2"), QOR_FAILURE_INVALID_OPTION_KEY);
   EXPECT_EQ(options.GetEnumOption(QOR_OPT_GOODNESS_METRIC), QOR_GOODNESS_METRIC::FREE);
   // Setting by name leaves the text that only a dump fills.
   EXPECT_EQ(options._enumOpts[QOR_OPT_GOODNESS_METRIC]._valueStr, "");
}

// The statuses of the three setters behind SetOption, which folds a bad
// value of a known key into QOR_FAILURE_INVALID_OPTION_KEY.
TEST(QorOptionsSet, StatusesOfTheSingleKindSetters)
{
   QorOptions options;
   EXPECT_EQ(options.SetIntOption("DumpSpace", ""), QOR_FAILURE_INVALID_OPTION_VALUE);
   // The empty value is checked before the key is looked up, so even an unknown key reports the
   // value as bad. With the text "1" the same key reports the key.
   EXPECT_EQ(options.SetIntOption("NoSuchKey", ""), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetIntOption("NoSuchKey", "1"), QOR_FAILURE_INVALID_OPTION_KEY);
   // Each setter knows the keys of its own kind only. Power exists but is boolean, so to the
   // integer setter it is an unknown key.
   EXPECT_EQ(options.SetIntOption("Power", "1"), QOR_FAILURE_INVALID_OPTION_KEY);
   EXPECT_EQ(options.SetIntOption("DumpSpace", "abc"), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetIntOption("DumpSpace", "-2"), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetIntOption("DumpSpace", "4294967297"), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetIntOption("DumpSpace", "30"), QOR_OK);

   EXPECT_EQ(options.SetBoolOption("Power", ""), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetBoolOption("DumpSpace", "1"), QOR_FAILURE_INVALID_OPTION_KEY);
   EXPECT_EQ(options.SetBoolOption("Power", "on"), QOR_FAILURE_INVALID_OPTION_VALUE);
   // -2^32 has 32 zero bits at its low end and would read as false if cut, so it has to be refused
   // as a value.
   EXPECT_EQ(options.SetBoolOption("Power", "-4294967296"), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetBoolOption("Power", "1"), QOR_OK);

   EXPECT_EQ(options.SetEnumOption("Power", "FREE"), QOR_FAILURE_INVALID_OPTION_KEY);
   EXPECT_EQ(options.SetEnumOption("GoodnessMetric", ""), QOR_FAILURE_INVALID_OPTION_VALUE);
   EXPECT_EQ(options.SetEnumOption("GoodnessMetric", "JAIN"), QOR_OK);

   // The last accepted texts are still in force, and the three kinds have not disturbed one
   // another.
   EXPECT_EQ(options.GetIntOption(QOR_OPT_DUMP_SPACE), 30);
   EXPECT_TRUE(options.GetBoolOption(QOR_OPT_POWER));
   EXPECT_EQ(options.GetEnumOption(QOR_OPT_GOODNESS_METRIC), QOR_GOODNESS_METRIC::JAIN);
}

TEST(QorOptionsDumpFile, NamesCarryTheMillisecondsAndTheCallType)
{
   // The stamp is given in microseconds and divided by 1000 without rounding, so 999 becomes 0 and
   // 12345 becomes 12. It is padded with zeros to ten digits but not cut to ten: the third row
   // yields 13 digits. An empty call type still leaves its hyphen in the name.
   struct Case {
      QorTime us;
      const char* callType;
      const char* expected;
   } cases[] = {
      {999, "mapVm", "/dumps/0000000000-mapVm.dump"},
      {12345, "mapVm", "/dumps/0000000012-mapVm.dump"},
      {1234567890123456ULL, "proposeResActions", "/dumps/1234567890123-proposeResActions.dump"},
      {1000, "", "/dumps/0000000001-.dump"},
   };
   const QorOptions options("/dumps");
   for (const Case& c : cases) {
      std::string path;
      options.GetNewDumpFile(c.us, c.callType, path);
      EXPECT_EQ(path, c.expected);
   }
}

// A later call of one kind at one millisecond has a name of its own, which
// still ends in "-<call type>.dump"; the first keeps the plain name.
TEST(QorOptionsDumpFile, LaterCallsAtOneStampAreNumbered)
{
   // 0 and 1 both mean the first call and give the plain name; numbering starts at 2. The stamp
   // 1234567 is 1234 milliseconds in every row, so the sequence alone tells the names apart.
   const struct {
      unsigned sequence;
      const char* expected;
   } cases[] = {
      {0, "/dumps/0000001234-mapVm.dump"},
      {1, "/dumps/0000001234-mapVm.dump"},
      {2, "/dumps/0000001234-2-mapVm.dump"},
      {17, "/dumps/0000001234-17-mapVm.dump"},
   };
   const QorOptions options("/dumps");
   for (const auto& c : cases) {
      std::string path;
      options.GetNewDumpFile(1234567, "mapVm", path, c.sequence);
      EXPECT_EQ(path, c.expected) << c.sequence;
   }
}

// Without a dump directory, dumps go to the working directory.
TEST(QorOptionsDumpFile, NoDirectoryMeansTheWorkingDirectory)
{
   // With an empty directory the separating slash is dropped too. Kept, it would turn the relative
   // name into a path at the root of the file system.
   const QorOptions options("");
   std::string path;
   options.GetNewDumpFile(300000000, "proposeNonResActions", path);
   EXPECT_EQ(path, "0000300000-proposeNonResActions.dump");
}

// The file part keeps at most 63 characters; the directory is not limited.
TEST(QorOptionsDumpFile, FilePartIsBoundedButTheDirectoryIsNot)
{
   const std::string dir(300, 'd');
   const QorOptions options(dir);
   std::string path;
   options.GetNewDumpFile(5000, std::string(100, 'x'), path);
   // The uncut part has 12 + 100 + 5 = 117 characters, counting the slash. The first 63 are the
   // slash, the ten digits, the hyphen and 51 of the x's, so the ".dump" ending is lost for a call
   // type this long.
   const std::string filePart = "/0000000005-" + std::string(100, 'x') + ".dump";
   EXPECT_EQ(path, dir + filePart.substr(0, 63));
}

namespace {

// The options section of a table holding the defaults of the extracted table.
std::string ExpectedDefaultSection()
{
   std::string ints;
   std::string bools;
   std::string enums;
   for (const ExpectedOption& row : ExpectedTable()) {
      if (row.kind == "int") {
         ints += std::to_string(row.id) + "\t" + row.fields[0] + "\n";
      } else if (row.kind == "bool") {
         bools += std::to_string(row.id) + "\t" + row.fields[0] + "\n";
      } else {
         // An enumerated entry takes two lines: the id with its index, then the value text, which
         // is a line of its own because it may contain blanks and tabs.
         enums += std::to_string(row.id) + "\t" + row.fields[0] + "\nEMPTY_STRING\n";
      }
   }
   return "QorOptions::_intOpts\t84\n" + ints + "QorOptions::_boolOpts\t39\n" + bools +
          "QorOptions::_enumOpts\t4\n" + enums;
}

std::string OptionsText(const QorOptions& options)
{
   return QorTest::WriteText([&](FILE* f) { options.Dump(f); });
}

} // namespace

TEST(QorOptionsRecord, NewTableGoldenText)
{
   const std::string text = OptionsText(QorOptions());
   EXPECT_EQ(text, ExpectedDefaultSection());
   // A few literal lines, independent of the extracted table.
   const std::string head = "QorOptions::_intOpts\t84\n0\t100\n1\t1000\n2\t5\n";
   EXPECT_EQ(text.substr(0, head.size()), head);
   // Covers the seam between two sections: 83 is the last integer id, and the boolean label and
   // ids 0 and 1 follow directly.
   EXPECT_NE(text.find("\n83\t80\nQorOptions::_boolOpts\t39\n0\t0\n1\t1\n"), std::string::npos);
   const std::string enums = "QorOptions::_enumOpts\t4\n0\t1\nEMPTY_STRING\n1\t0\nEMPTY_STRING\n"
                             "2\t3\nEMPTY_STRING\n3\t1\nEMPTY_STRING\n";
   // Ends the test if the text is too short, since the unsigned subtraction below would wrap
   // around to a huge offset.
   ASSERT_GE(text.size(), enums.size());
   EXPECT_EQ(text.substr(text.size() - enums.size()), enums);
}

TEST(QorOptionsRecord, WriteReadWriteKeepsEveryValue)
{
   QorOptions options("/a");
   ASSERT_EQ(options.SetOption("DumpSpace", "-1"), QOR_OK);
   ASSERT_EQ(options.SetOption("MaxMovesPerHost", "-2147483648"), QOR_OK);
   ASSERT_EQ(options.SetOption("LimitVMsPerOZKHostPercent", "0"), QOR_OK);
   ASSERT_EQ(options.SetOption("NetworkAwareWyxSaturationThresholdPercent", "100"), QOR_OK);
   ASSERT_EQ(options.SetOption("ForceAffinePoweron", "1"), QOR_OK);
   ASSERT_EQ(options.SetOption("CostBenefit", "0"), QOR_OK);
   ASSERT_EQ(options.SetOption("PokInitPlacement", "1"), QOR_OK);
   ASSERT_EQ(options.SetOption("GoodnessMetric", "JAIN"), QOR_OK);
   ASSERT_EQ(options.SetOption("InfraUpdateHaMaintenanceModeQuabDecommissionMode", "EVACUATE_ALL_DATA"), QOR_OK);
   // Written directly, because SetOption leaves the value text empty. The second text has blanks
   // and a tab, so the reader must take the line to its end and not stop at the first gap.
   options._enumOpts[QOR_OPT_GOODNESS_METRIC]._valueStr = "JAIN";
   options._enumOpts[QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT]._valueStr = "text with blanks\tand a tab";

   const std::string text = OptionsText(options);
   // Given a directory of its own to show that the section does not carry one: after the load it
   // must still be "/b".
   QorOptions loaded("/b");
   std::string rest;
   EXPECT_EQ(QorTest::ReadWrite(
                text, [&](FILE* f) { loaded.Load(f); }, [&](FILE* f) { loaded.Dump(f); }, &rest),
             text);
   EXPECT_EQ(rest, "");
   // The texts have already been compared; this comparison with the source table names the key of
   // a value that differs.
   for (int id = 0; id < QOR_MAX_INT_OPT_ID; ++id) {
      EXPECT_EQ(loaded._intOpts[id]._value, options._intOpts[id]._value) << QorIntOption::_keys[id];
   }
   for (int id = 0; id < QOR_MAX_BOOL_OPT_ID; ++id) {
      EXPECT_EQ(loaded._boolOpts[id]._value, options._boolOpts[id]._value) << QorBoolOption::_keys[id];
   }
   EXPECT_EQ(loaded.GetEnumOption(QOR_OPT_GOODNESS_METRIC), QOR_GOODNESS_METRIC::JAIN);
   EXPECT_EQ(loaded._enumOpts[QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT]._valueStr, "text with blanks\tand a tab");
   EXPECT_EQ(loaded._enumOpts[QOR_OPT_ENABLE_VM_ACTIVE_ADJUST]._valueStr, "");
   EXPECT_EQ(loaded.GetQorDumpDir(), "/b");
}

// A reader of a damaged options section raises the model's exception; it
// never crashes nor waits for input that cannot come.
TEST(QorOptionsRecord, DamagedSectionsRaiseQorException)
{
   const std::string good = OptionsText(QorOptions());
   // Changes the first occurrence of from in a copy of the good section. The EXPECT reports a
   // pattern that no longer occurs, for instance after a default has changed. The lambda returns
   // by value, so the result outlives the local text.
   auto replaced = [&](const std::string& from, const std::string& to) {
      std::string text = good;
      const size_t pos = text.find(from);
      EXPECT_NE(pos, std::string::npos) << from;
      return text.replace(pos, from.size(), to);
   };
   // The patterns for a value begin with a line end, so they match a whole line: integer option 0
   // with its default 100. 2000000000 fits 32 bits but is far more than the entries that follow,
   // while 4294967296 would pass as 0 if it were cut.
   const struct {
      const char* what;
      std::string text;
   } cases[] = {
      {"changed label", replaced("QorOptions::_boolOpts", "QorOptions::_boolOptz")},
      {"missing label", replaced("QorOptions::_intOpts\t84\n", "84\n")},
      {"huge count", replaced("QorOptions::_intOpts\t84", "QorOptions::_intOpts\t2000000000")},
      {"count beyond 32 bits", replaced("QorOptions::_intOpts\t84", "QorOptions::_intOpts\t99999999999")},
      {"negative count", replaced("QorOptions::_enumOpts\t4", "QorOptions::_enumOpts\t-4")},
      {"text for a value", replaced("\n0\t100\n", "\n0\tabc\n")},
      {"value beyond 32 bits", replaced("\n0\t100\n", "\n0\t4294967296\n")},
      {"empty file", ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      QorOptions options;
      QorTest::TextInput in(c.text);
      EXPECT_THROW(options.Load(in.File()), QorException);
   }

   // Cut after every line but the last: each truncated section raises.
   size_t cuts = 0;
   // Each round keeps the text up to and including one line end, so what remains consists of whole
   // lines and lacks only later ones. The condition leaves out the final line end, where nothing
   // would be missing.
   for (size_t pos = good.find('\n'); pos + 1 < good.size(); pos = good.find('\n', pos + 1)) {
      QorOptions options;
      QorTest::TextInput in(good.substr(0, pos + 1));
      EXPECT_THROW(options.Load(in.File()), QorException) << "cut after offset " << pos;
      ++cuts;
   }
   // 3 labels, 84 + 39 one-line entries and 4 two-line entries make 134 lines, less the last one:
   // 133 cuts. The count shows that the loop did not end early.
   EXPECT_EQ(cuts, 3 + 84 + 39 + 2 * 4 - 1);
}

// Entries the writer never writes (an id outside the table, a value outside
// the option's range, an enumerated index past its value list, more entries
// than the table holds) are logged at error level and leave the table as it
// was; the rest of the section still reads.
TEST(QorOptionsRecord, InvalidEntriesKeepTheirValuesAndAreLogged)
{
   // The integer and boolean counts are below the table's size, which is allowed: options without
   // an entry keep their values. The last line belongs to no entry and must be left over, which
   // shows that both lines of the surplus entry were consumed.
   const std::string text =
      "QorOptions::_intOpts\t5\n"
      "0\t7\n"      // accepted
      "84\t1\n"     // no such id
      "-1\t1\n"     // no such id
      "70\t0\n"     // MaxWyxCalcThreads below its minimum 1
      "8\t-1\n"     // accepted
      "QorOptions::_boolOpts\t2\n"
      "39\t1\n"     // no such id
      "3\t5\n"      // Power: any non-zero value is true
      "QorOptions::_enumOpts\t5\n"
      "0\t3\nEMPTY_STRING\n"      // GoodnessMetric has 3 values
      "1\t-1\nEMPTY_STRING\n"     // negative index
      "2\t1\nRELAX_CB\n"          // accepted with its text
      "3\t0\nEMPTY_STRING\n"      // accepted
      "9\t0\nsurplus entry\n"     // beyond the 4 entries: consumed and ignored
      "next record\n";
   // Set up before Load so that it sees the messages logged while reading.
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorOptions options;
   QorTest::TextInput in(text);
   options.Load(in.File());
   EXPECT_EQ(in.Rest(), "next record\n");

   // Starts from the defaults and takes over just the accepted entries. Comparing the two dumps
   // then covers the options that the text does not mention as well.
   QorOptions expected;
   expected._intOpts[QOR_OPT_GOODNESS_PER_STAR]._value = 7;
   expected._intOpts[QOR_OPT_DUMP_SPACE]._value = -1;
   expected._boolOpts[QOR_OPT_POWER]._value = true;
   expected._enumOpts[QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT]._value = 1;
   expected._enumOpts[QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT]._valueStr = "RELAX_CB";
   expected._enumOpts[QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE]._value = 0;
   EXPECT_EQ(OptionsText(options), OptionsText(expected));

   const std::vector<std::string> errors = log.At(Brakvel::Service::Logger::error);
   // Three integer entries, one boolean and two enumerated ones are refused, and the surplus is
   // logged once: 3 + 1 + 2 + 1 = 7.
   EXPECT_EQ(errors.size(), 7u);
   bool surplusLogged = false;
   for (const std::string& line : errors) {
      surplusLogged = surplusLogged || line.find("5 enumerated options in the dump, 4 known") != std::string::npos;
   }
   EXPECT_TRUE(surplusLogged);
}
