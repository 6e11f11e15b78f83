// Modules for the tests of the module framework and the dump files: the
// rebalance module with the cached entitlements a test needs (a VM's own
// settings), once registered under a class key of its own and once not.
#pragma once

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorVm.h"

#include <boost/serialization/export.hpp>
#include <boost/serialization/extended_type_info_typeid.hpp>

namespace QorTest {

// A rebalance module whose cached entitlements are the VMs' own settings.
class TestRebalanceModule : public QorRebalanceModule {
public:
   explicit TestRebalanceModule(QorSpi* spi) : QorRebalanceModule(spi) {}
   void GetCachedEntitlements(QorVm* vm, QorHost*, bool, QorAlloc& result) const override { result = vm->_qorAlloc; }
};

// The same under a class key of its own, so that a dump names it.
class KeyedTestModule : public TestRebalanceModule {
public:
   using TestRebalanceModule::TestRebalanceModule;
};

// Registers KeyedTestModule with the registry of module class keys.
inline void RegisterKeyedTestModule()
{
   using Info = boost::serialization::extended_type_info_typeid<KeyedTestModule>;
   boost::serialization::singleton<Info>::get_const_instance();
}

} // namespace QorTest

BOOST_CLASS_EXPORT_KEY2(QorTest::KeyedTestModule, "KeyedTestModule")
