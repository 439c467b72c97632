// The line settings of a serial port and the user's choice of port.
#pragma once
#include <cstdint>
#include <string>

enum class Parity { None = 0, Even = 1, Odd = 2 };
enum class StopBits { One, Two };

struct LineSettings {
    uint32_t speed = 9600;
    Parity parity = Parity::None;
    int dataBits = 8;
    StopBits stopBits = StopBits::One;
};

// The port and the line the user chose (command line or settings dialog).
struct SerialSettings {
    std::u16string portName;  // empty: none
    uint32_t speed = 9600;
    Parity parity = Parity::None;
    int dataBits = 8;

    // The user's line with one stop bit, as every port is opened.
    LineSettings line() const { return {speed, parity, dataBits, StopBits::One}; }
};

// The letter for the log: N, E or O.
char parityLetter(Parity parity);
// The number for the log: 1 or 2.
inline int stopBitCount(StopBits stopBits) { return stopBits == StopBits::Two ? 2 : 1; }
