// A small shared object the tests load into their process as an add-on.

extern "C" int kraddon_answer()
{
    return 42;
}
