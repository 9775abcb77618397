#pragma once
// A PDF file written from its objects as plain PDF syntax, for generated test
// documents and papers.
#include <string>
#include <vector>

namespace korvel::tools {

// The file of `objects` (numbered from 1; object 1 must be the catalog) with
// its cross-reference table and trailer.
std::vector<unsigned char> pdf_from_objects(const std::vector<std::string>& objects);

}  // namespace korvel::tools
