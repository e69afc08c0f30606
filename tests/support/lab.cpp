/*
 * Builds veldlab and veldrun command lines for tests and passes them to run(). The free veldrun
 * removes TESSEL_LAB so a run does not pick up a lab from the surrounding environment. The LabTest
 * methods start from labOptions(), which sets TESSEL_LAB to the test's own lab and defaults the
 * working directory to the test's directory. veldrun and veldrunIn put selector_ before the
 * caller's words, while veldrunOn uses -i and the given device in its place.
 */
#include "tests/support/lab.h"

namespace veldtest {

RunResult veldlab(const std::vector<std::string>& args) {
    return run(binPath("veldlab"), args);
}

RunResult veldrun(const std::vector<std::string>& args, const std::string& input, const std::string& cwd,
                  const std::map<std::string, std::string>& env) {
    RunOptions o;
    o.stdinText = input;
    o.cwd = cwd;
    o.env = env;
    // TESSEL_LAB is removed only when env does not set it itself.
    if (env.count("TESSEL_LAB") == 0)
        o.unsetEnv = {"TESSEL_LAB"};
    return run(binPath("veldrun"), args, o);
}

RunResult LabTest::initLab(const std::string& profile) const {
    std::vector<std::string> args = {"init", lab()};
    if (!profile.empty()) {
        args.push_back("--profile");
        args.push_back(profile);
    }
    return veldlab(args);
}

RunOptions LabTest::labOptions(const std::string& input) const {
    RunOptions o = runOptions_;
    // An empty input keeps whatever stdinText runOptions_ already holds instead of clearing it.
    if (!input.empty())
        o.stdinText = input;
    if (o.cwd.empty())
        o.cwd = dir_.path();
    o.env["TESSEL_LAB"] = lab();
    return o;
}

RunResult LabTest::veldrun(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> words = selector_;
    words.insert(words.end(), args.begin(), args.end());
    return run(binPath("veldrun"), words, labOptions(input));
}

RunResult LabTest::veldrunIn(const std::string& cwd, const std::vector<std::string>& args,
                             const std::string& input) const {
    std::vector<std::string> words = selector_;
    words.insert(words.end(), args.begin(), args.end());
    RunOptions o = labOptions(input);
    o.cwd = cwd;
    return run(binPath("veldrun"), words, o);
}

RunResult LabTest::veldrunOn(const std::string& device, const std::vector<std::string>& words,
                             const std::string& input) const {
    std::vector<std::string> args = {"-i", device};
    args.insert(args.end(), words.begin(), words.end());
    return run(binPath("veldrun"), args, labOptions(input));
}

} // namespace veldtest
