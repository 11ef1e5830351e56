// How the tool writes a number: one form for every output, apart from the
// rest of the tool so that the file decoder of inspect shares it.
#ifndef TOOLS_QHDA_NUMBER_TEXT_H_
#define TOOLS_QHDA_NUMBER_TEXT_H_

#include <string>

namespace qhda {

// Every number the tool prints (tables, CSV, JSON, exports, inspect) is
// written by these: the shortest text that reads back as the same value
// ("5.14", "5.140000000000001", "1e+300", "-0", "nan", "inf", "-inf").
std::string NumberText(double d);
// The same for a float: 1.78f as "1.78", not the "1.7799999713897705" of
// the double it widens to.
std::string NumberText(float f);

}  // namespace qhda

#endif  // TOOLS_QHDA_NUMBER_TEXT_H_
