// A reader for XML property-list files, the format of the application's Info.plist.
// It builds a small tree of values; the settings object reads its keys from the top dictionary.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct kjPropertyListValue {
    enum Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };
    Kind kind = String;
    std::string string;  // String, Date, Data (as written, without decoding)
    long long integer = 0;
    double real = 0;
    bool boolean = false;
    std::vector<kjPropertyListValue> array;
    std::map<std::string, kjPropertyListValue> dictionary;

    const kjPropertyListValue *objectForKey(const std::string &key) const;
    // The conversions the settings use: numbers and booleans convert into each other,
    // a string converts to the number it starts with ("YES"/"true" count as true).
    long long integerValue() const;
    double doubleValue() const;
    bool boolValue() const;
};

// Parses the whole text. On a malformed document answers false and sets errorMessage
// to a short description with the line number.
bool kjParsePropertyList(const std::string &text, kjPropertyListValue &result, std::string &errorMessage);
// Reads and parses a file; a missing or unreadable file is an error too.
bool kjReadPropertyListFile(const std::string &path, kjPropertyListValue &result, std::string &errorMessage);
