// Runs a fuzz target over files and directories of inputs without libFuzzer,
// so that the committed corpora replay in the normal test builds.
//
//   <replayer> FILE_OR_DIR...
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns the number of inputs run, or -1 as soon as a path cannot be examined. A directory
// recurses and adds up the counts of its entries.
int replay(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: cannot stat %s\n", path.c_str());
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (d == nullptr) return -1;
        int n = 0;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Without this skip the recursion would enter the same folder and its parent again and
            // again.
            if (name == "." || name == "..") continue;
            int r = replay(path + "/" + name);
            if (r < 0) {
                closedir(d);
                return r;
            }
            n += r;
        }
        closedir(d);
        return n;
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        int n = replay(argv[i]);
        if (n < 0) return 1;
        total += n;
    }
    std::printf("replayed %d inputs\n", total);
    // Replaying nothing is a failure, so an empty corpus folder or a call without arguments cannot
    // pass as a good run.
    return total > 0 ? 0 : 1;
}
