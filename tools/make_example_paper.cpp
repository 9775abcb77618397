// korvel-example-paper FIGURES FILE.pdf: writes a generated paper of FIGURES
// multi-panel figures (see example_paper.hpp), the same bytes on every run.
// korvel-example-paper --vector PAGES FILE.pdf: a document of PAGES
// vector-drawn plot pages instead.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "example_paper.hpp"

int main(int argc, char** argv) {
  const bool vector = argc == 4 && std::string(argv[1]) == "--vector";
  if (argc != 3 && !vector) {
    std::cerr << "usage: korvel-example-paper [--vector] COUNT FILE.pdf\n";
    return 2;
  }
  try {
    const int count = std::stoi(argv[vector ? 2 : 1]);
    const char* file = argv[vector ? 3 : 2];
    const std::vector<unsigned char> bytes =
        vector ? korvel::tools::vector_pages_pdf(count) : korvel::tools::paper_pdf(count);
    std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(std::string("cannot write ") + file);
    std::cout << file << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "korvel-example-paper: " << error.what() << "\n";
    return 1;
  }
}
