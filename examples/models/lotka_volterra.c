/* Lotka-Volterra predator and prey: prey X breed, predators Y eat them and die.
 *
 * species      X (prey), Y (predator)
 * parameters   a   prey birth rate
 *              b   predation rate per encounter
 *              c   predator death rate
 *
 * reaction       equation        propensity
 * prey birth     X -> 2 X        a * X
 * predation      X + Y -> 2 Y    b * X * Y
 * predator death Y -> 0          c * Y
 *
 * The rate equations circle the fixed point X = c / b, Y = a / b; the stochastic
 * system oscillates around it until one species dies out.
 */
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    (void)compartments;
    const double x = amounts[0], y = amounts[1];
    const double a = parameters[0], b = parameters[1], c = parameters[2];
    propensities[0] = a * x;
    propensities[1] = b * x * y;
    propensities[2] = c * y;
}
