// The programs' sanitizer defaults keep the leak checker alive when a thread-local block of a library
// loaded at run time lands where the sanitizer runtime misreads its extent.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int exit_code = -1;  // -1: ended by a signal
    std::string err;
};

Outcome run_probe(const std::string& env) {
    const std::string cmd = env + " '" LUMO_TLS_PROBE "' '" LUMO_TLS_PROBE_LIB "' 2>&1";
    Outcome o;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return o;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) o.err += buf;
    const int status = ::pclose(p);
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    return o;
}

TEST(SanitizerDefaults, LeakCheckSurvivesADynamicTlsBlockAtAPageOffsetOf16) {
    // Outside settings would override the program's defaults; the probe gets none.
    const Outcome o = run_probe("env -u ASAN_OPTIONS -u LSAN_OPTIONS");
    if (o.exit_code == 5) GTEST_SKIP() << "not an AddressSanitizer build";
    if (o.exit_code == 3) GTEST_SKIP() << "no thread-local block landed at a page offset of 16 here";
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos) << o.err;
}

}  // namespace
