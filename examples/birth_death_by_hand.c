/* Linear birth and death of a population X.
 *
 * species      X
 * parameters   b   birth rate per individual
 *              d   death rate per individual
 *
 * reaction     equation    propensity
 * birth        X -> 2 X    b * X
 * death        X -> 0      d * X
 *
 * From X(0) = x0 the mean is x0 e^{(b - d) t}; for b != d the variance is
 * x0 (b + d) / (b - d) e^{(b - d) t} (e^{(b - d) t} - 1).
 */
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    (void)compartments;
    const double x = amounts[0];
    const double b = parameters[0], d = parameters[1];
    propensities[0] = b * x;
    propensities[1] = d * x;
}
