// kiv-embed-assets <front-end build folder> <output .cpp>
// Writes the C++ source of the app's embedded asset table.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "embedder.h"

int main(int argc, char** argv) {
    // The count includes the program's own name. Wrong usage exits with 2, a failed run with 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: kiv-embed-assets <front-end build folder> <output .cpp>\n");
        return 2;
    }
    auto plan = kiv::tools::plan_embedding(argv[1]);
    if (!plan) {
        std::fprintf(stderr, "kiv-embed-assets: %s\n", plan.error().c_str());
        return 1;
    }
    std::filesystem::path output = argv[2];
    // Written beside the output so that the rename stays on one file system; a failed write leaves
    // an earlier output untouched.
    std::filesystem::path temporary = output;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kiv::tools::generate_source(*plan);
        // Closing flushes the last bytes, so the check below also sees an error that shows only
        // then.
        out.close();
        if (!out) {
            std::fprintf(stderr, "kiv-embed-assets: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    std::error_code error;
    // With the error code passed in, a failed rename is reported here instead of thrown.
    std::filesystem::rename(temporary, output, error);
    if (error) {
        std::fprintf(stderr, "kiv-embed-assets: cannot write %s: %s\n", output.c_str(),
                     error.message().c_str());
        return 1;
    }
    return 0;
}
