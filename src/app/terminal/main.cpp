// zrvupdate for Linux: the same start-up as the Windows tool, with a terminal front end.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include "app/settings.h"
#include "diag/log.h"
#include "payload/loaders.h"

namespace {
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    SerialSettings& settings = serialSettings();
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    const CommandLineResult parsed = applyLinuxCommandLine(args, settings, options);
    switch (parsed.action) {
        case CommandLineAction::ShowVersion: std::cout << versionBanner << std::endl; return 0;
        case CommandLineAction::ShowHelp: std::cout << linuxUsage(argv[0]); return 0;
        case CommandLineAction::UsageError:
            std::cerr << argv[0] << ": " << parsed.message << "\nTry '" << argv[0] << " --help' for more information.\n";
            return exitUsage;
        case CommandLineAction::Run: break;
    }
    setLogFile(u"test.log");
    addSink(&std::cout);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    logLine("good to go");

    PayloadSet& set = payloads();
    if (options.payloadPath) {
        if (!loadPayloads(set, options.payloadPath->c_str())) {
            logLineTo(std::cerr, "Unable to load upgrade data from ", *options.payloadPath);
            return exitFailure;
        }
    } else if (!loadPayloads(set, nullptr)) {
        logLine("looking for upgrade file");
        logLineTo(std::cerr, argv[0], ": no upgrade data behind this program; name a payload file (see --help)");
        return exitFailure;
    }
    if (options.convertPath) {
        logLine("converting to ", *options.convertPath);
        if (!writeConvertOutput(set, *options.convertPath)) {
            logLineTo(std::cerr, argv[0], ": cannot write ", *options.convertPath);
            return exitFailure;
        }
        return 0;
    }
    logLineTo(std::cerr, argv[0], ": payloads loaded; upgrading is not built yet");
    return exitFailure;
}
