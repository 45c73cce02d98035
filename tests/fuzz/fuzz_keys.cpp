// The runner's key scripts on arbitrary text: the key file's comments and line ends, the timed
// notation ({frame N}, {wait N}) and the key notation under it. Bad notation is a service failure;
// anything else escaping is a finding, and so is a script whose times go backwards or a key whose
// name does not read back as the same key.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "timed_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<TimedKeys> script = ParseTimedKeys(KeyFileScript(text));
        if (script.empty() || script.front().frame != 0) std::abort();
        for (size_t i = 1; i < script.size(); ++i)
            if (script[i].frame <= script[i - 1].frame) std::abort();
    } catch (const ServiceFailure&) {
    }
    std::vector<KeyCode> keys;
    try {
        keys = ParseKeyNotation(text);
    } catch (const ServiceFailure&) {
        return 0;
    }
    for (KeyCode key : keys) {
        std::vector<KeyCode> again;
        try {
            again = ParseKeyNotation(KeyName(key));
        } catch (const ServiceFailure&) {
            std::abort();
        }
        if (again.size() != 1 || again[0] != key) std::abort();
    }
    return 0;
}
