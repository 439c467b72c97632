// zrvupdate.exe: process entry of the Windows desktop tool.
#include <windows.h>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include "app/settings.h"
#include "diag/log.h"
#include "payload/loaders.h"
#include "serial/port_list.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    parseCommandLine();
    setLogFile(u"test.log");
    addSink(&std::cout);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    logLine("good to go");
    portList().refresh();

    PayloadSet& set = payloads();
    if (options.payloadPath) {
        if (!loadPayloads(set, options.payloadPath->c_str())) {
            logLineTo(std::cerr, "Unable to load upgrade data from ", *options.payloadPath);
            return 0;
        }
    } else if (!loadPayloads(set, nullptr)) {
        logLine("looking for upgrade file");
        return 0;
    }
    if (options.convertPath) {
        logLine("converting to ", *options.convertPath);
        writeConvertOutput(set, *options.convertPath);
        return 0;
    }
    logLineTo(std::cerr, "payloads loaded; upgrading is not built yet");
    return 0;
}
