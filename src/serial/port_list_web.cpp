#include "serial/port_list.h"

// A page sees no serial port until the user grants one (the browser's port chooser); the page
// appends the granted ports itself.
void PortList::refresh() { names_.clear(); }
