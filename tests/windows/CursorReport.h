// What the library's display says of the cursor and the pointer, as one line of text:
// "cursor WxH hot X,Y pointer X,Y opaque-black N" or "no cursor".
#pragma once

#include <string>

std::string DescribeCursor();
