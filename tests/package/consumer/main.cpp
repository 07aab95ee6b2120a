// An outside program using the installed library.
#include <qvsensor/platform/Component.h>

#include <cstdio>

int main() {
    std::puts("consumer: ok");
    return 0;
}
