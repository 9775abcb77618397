// korvel-example-paper FIGURES FILE.pdf: writes a generated paper of FIGURES
// multi-panel figures (see example_paper.hpp), the same bytes on every run.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "example_paper.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvel-example-paper FIGURES FILE.pdf\n";
    return 2;
  }
  try {
    const int figures = std::stoi(argv[1]);
    const std::vector<unsigned char> bytes = korvel::tools::paper_pdf(figures);
    std::ofstream out(std::filesystem::path(argv[2]), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    std::cout << argv[2] << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "korvel-example-paper: " << error.what() << "\n";
    return 1;
  }
}
