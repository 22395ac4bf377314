// The compiler emits calls to memset and memcpy for zeroed and copied objects;
// with no C runtime linked, the image brings its own. String instructions
// keep the compiler from turning these bodies back into calls to themselves.

#include <stddef.h>

extern "C" void* memset(void* destination, int value, size_t count)
{
    void* start = destination;
    __asm__ volatile("rep stosb" : "+D"(destination), "+c"(count) : "a"(value) : "memory");
    return start;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count)
{
    void* start = destination;
    __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
    return start;
}
