// zrvupdate.exe: process entry of the Windows desktop tool.
#include <windows.h>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include "app/settings.h"
#include "diag/log.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    commandLineOptions().targetPort.reset();
    parseCommandLine();
    setLogFile(u"test.log");
    addSink(&std::cout);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    logLine("good to go");
    return 0;
}
