/*
 * Turns a parity number into its letter, N unless 1 or 2.
 */
#include "serial/comm_device.h"

char parityLetter(int parity) {
    switch (parity) {
        case 1: return 'E';
        case 2: return 'O';
        default: return 'N';
    }
}
