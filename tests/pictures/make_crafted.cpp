// lumara-make-crafted DIR: writes every crafted picture into DIR and lists
// them, one a line: name, file, style and "accepted" or "refused" (by the desktop), tab
// separated. For the benchmark, which measures both programs on them.
#include "crafted_pictures.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    for (const lumara_test::CraftedPicture &p : lumara_test::crafted_pictures()) {
        std::string path = std::string(argv[1]) + "/" + p.name;
        if (!p.make(path)) {
            fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
        printf("%s\t%s\t%s\t%s\n", p.name, path.c_str(), p.style,
               p.accepted ? "accepted" : "refused");
    }
    return 0;
}
