console.log("this body is cut short in the table");
console.log("this body is cut short in the table");
console.log("this body is cut short in the table");
console.log("this body is cut short in the table");
