// Placeholder document readers until the DOCX and PDF readers are in place.
#include "korvel/input/loader.hpp"

namespace korvel::input::loader {

std::vector<ItemPtr> _load_docx(const std::filesystem::path&) {
  throw InputError("暂不支持 DOCX 文件");
}

std::vector<ItemPtr> _load_pdf(const std::filesystem::path&) {
  throw InputError("暂不支持 PDF 文件");
}

}  // namespace korvel::input::loader
