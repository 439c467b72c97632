// zrvupdate for Linux: the same start-up as the Windows tool, with a terminal front end.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include "app/settings.h"
#include "diag/log.h"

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
            return 2;
        case CommandLineAction::Run: break;
    }
    setLogFile(u"test.log");
    addSink(&std::cout);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    logLine("good to go");
    return 0;
}
