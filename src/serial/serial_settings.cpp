/*
 * Gives a parity its log letter; anything but Even and Odd becomes N.
 */
#include "serial/serial_settings.h"

char parityLetter(Parity parity) {
    switch (parity) {
        case Parity::Even: return 'E';
        case Parity::Odd: return 'O';
        default: return 'N';
    }
}
