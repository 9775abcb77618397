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

// A PDF of `pages` vector-drawn pages, each two point-pattern plots of a few
// thousand small filled marks in framed axes under a caption, with no
// embedded image: the way statistics papers and vignettes draw their figures,
// which intake renders whole. Every fifth page repeats the plot pattern of
// the page before it.
std::vector<unsigned char> vector_pages_pdf(int pages);

}  // namespace korvel::tools
