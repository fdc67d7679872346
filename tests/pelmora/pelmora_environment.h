// pelmora.so loaded for a whole test program the way the host loads it (dlopen, module record,
// load step), and unloaded at its end. One per program: include it in one source only.
// The module record stays the module's; the test reads it through pelmora_module().
#pragma once

#include <gtest/gtest.h>

#include "quex/module.h"

namespace sensor_test {

class PelmoraEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char *why = nullptr;
        module_ = quex_module_load_path(PELMORA_SO, 1, &load_result_, &why);
        ASSERT_NE(module_, nullptr) << (why ? why : "");
    }
    void TearDown() override
    {
        if (module_) {
            quex_module_unload(module_);
        }
    }
    static quex_module_info *module() { return module_; }
    static int load_result() { return load_result_; }

private:
    static inline quex_module_info *module_ = nullptr;
    static inline int load_result_ = -99;
};

inline const auto *const g_pelmora_environment = ::testing::AddGlobalTestEnvironment(new PelmoraEnvironment);

// The loaded module's record (borrowed), or null when it did not load.
inline quex_module_info *pelmora_module() { return PelmoraEnvironment::module(); }

} // namespace sensor_test
