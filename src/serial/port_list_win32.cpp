/*
 * Lists the COM ports among the Windows device names; a failed query returns 0 and leaves the list
 * empty.
 */
#include <windows.h>
#include <vector>
#include "serial/port_list.h"

void PortList::refresh() {
    std::vector<wchar_t> buffer(65536);
    DWORD n = QueryDosDeviceW(nullptr, buffer.data(), 65534);
    names_ = filterComNames(reinterpret_cast<const char16_t*>(buffer.data()), n);
}
