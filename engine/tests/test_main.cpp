// Runs every registered core test case; the exit status is the verdict.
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
    int run = 0;
    for (const TestCase& tc : registry()) {
        if (argc > 1 && std::strstr(tc.name, argv[1]) == nullptr) continue;
        current = tc.name;
        try {
            tc.fn();
        } catch (const std::exception& e) {
            record_failure(__FILE__, __LINE__, std::string("uncaught exception: ") + e.what());
        }
        ++run;
    }
    std::cout << run << " core test cases, " << failures << " failed checks\n";
    return failures == 0 ? 0 : 1;
}
