// Runs the registered core test cases; the exit status is the verdict.
//   velmora_core_tests              every case
//   velmora_core_tests TEXT         the cases whose name contains TEXT
//   velmora_core_tests --case NAME  the one case of that name (for ctest)
//   velmora_core_tests --list       the names, one per line
#include <cstring>
#include <string_view>

#include "test_support.hpp"

namespace velmora_test {

namespace {
int failures = 0;
const char* current = "";
}  // namespace

std::vector<TestCase>& registry() {
    static std::vector<TestCase> cases;
    return cases;
}

void record_failure(const char* file, int line, const std::string& what) {
    ++failures;
    std::cerr << file << ":" << line << ": [" << current << "] " << what << "\n";
}

}  // namespace velmora_test

int main(int argc, char** argv) {
    using namespace velmora_test;
    const std::string_view option = argc > 1 ? argv[1] : "";
    if (option == "--list") {
        for (const TestCase& tc : registry()) std::cout << tc.name << "\n";
        return 0;
    }
    const bool exact = option == "--case";
    if (exact && argc != 3) {
        std::cerr << "usage: " << argv[0] << " [--list | --case NAME | TEXT]\n";
        return 2;
    }
    const char* const wanted = exact ? argv[2] : argc > 1 ? argv[1] : nullptr;
    int run = 0;
    for (const TestCase& tc : registry()) {
        if (wanted != nullptr && (exact ? std::strcmp(tc.name, wanted) != 0
                                        : std::strstr(tc.name, wanted) == nullptr)) {
            continue;
        }
        current = tc.name;
        try {
            tc.fn();
        } catch (const std::exception& e) {
            record_failure(__FILE__, __LINE__, std::string("uncaught exception: ") + e.what());
        }
        ++run;
    }
    std::cout << run << " core test cases, " << failures << " failed checks\n";
    if (run == 0) return 1;  // a name that matches nothing is no pass
    return failures == 0 ? 0 : 1;
}
