#pragma once
// A generated paper to try and measure whole scans on: multi-panel figures of
// about one megapixel each (3 x 2 textured panels between white gutters), some
// panels reused across figures shifted, turned or mirrored, as a paper's
// figures would be, embedded in a PDF of captioned pages. Everything is drawn
// from seeded generators: the same bytes on every run, nothing downloaded.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::tools {

// A camera-like textured picture (RGB CV_8UC3): blurred noise under `ellipses`
// filled ellipses, all drawn from one generator seeded with `seed`.
cv::Mat texture(cv::Size size, std::uint64_t seed, int ellipses);

// Figure k (from 0), RGB CV_8UC3 of 1188 x 836 px: six panels; every fourth
// figure reuses a panel of the figure before it.
cv::Mat paper_figure(int k);

// A PDF with `figures` figures (embedded as Flate-compressed RGB images, two or
// three a page under a caption line) on about five pages per twelve figures.
std::vector<unsigned char> paper_pdf(int figures);

}  // namespace korvel::tools
