/* main returns 42. */

int main(void)
{
	return 42;
}
